// Thumbnails that cannot hurt the server: at most 320 px on the longest
// side, and a picture that could be a decompression bomb refused at once.
#include "thumbnails.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace oculatra::web {
namespace {

std::string jpegOf(int width, int height, int flags = 0) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7);
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 70,
              flags);
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(encoder);
  return out;
}

struct Size {
  int width = 0, height = 0;
};

Size sizeOf(const std::string& jpeg) {
  tjhandle decoder = tjInitDecompress();
  Size size;
  int subsampling = 0, colorspace = 0;
  tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                      &size.width, &size.height, &subsampling, &colorspace);
  tjDestroy(decoder);
  return size;
}

// The frame header's dimensions set to `width` x `height`, whatever the data.
std::string claiming(std::string jpeg, int width, int height) {
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    const unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      break;
    }
  }
  return jpeg;
}

TEST(Thumbnails, AtMost320PixelsOnTheLongestSide) {
  const struct Row {
    int width, height;
    Size expected;
  } rows[] = {
      {6000, 4000, {320, 213}},  // 24 MP: the decoder's 1/8 gives 750 px, shrunk from there
      {4000, 6000, {213, 320}},
      {640, 480, {320, 240}},
      {200, 100, {200, 100}},  // never enlarged
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const std::string picture = jpegOf(row.width, row.height, TJFLAG_PROGRESSIVE);
    const std::optional<std::string> thumbnail =
        scaledJpeg(reinterpret_cast<const unsigned char*>(picture.data()), picture.size(),
                   Thumbnails::kMaxSide, Thumbnails::kMaxPixels);
    ASSERT_TRUE(thumbnail);
    const Size got = sizeOf(*thumbnail);
    EXPECT_EQ(got.width, row.expected.width);
    EXPECT_EQ(got.height, row.expected.height);
  }
}

TEST(Thumbnails, APictureThatClaimsTooManyPixelsIsRefusedAtOnce) {
  // A 30000 x 30000 progressive JPEG would take gigabytes and seconds.
  const std::string bomb = claiming(jpegOf(64, 64, TJFLAG_PROGRESSIVE), 30000, 30000);
  ASSERT_EQ(sizeOf(bomb).width, 30000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(scaledJpeg(reinterpret_cast<const unsigned char*>(bomb.data()), bomb.size(),
                          Thumbnails::kMaxSide, Thumbnails::kMaxPixels));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const std::string notJpeg = "not a picture";
  EXPECT_FALSE(scaledJpeg(reinterpret_cast<const unsigned char*>(notJpeg.data()), notJpeg.size(),
                          Thumbnails::kMaxSide, Thumbnails::kMaxPixels));
}

}  // namespace
}  // namespace oculatra::web
