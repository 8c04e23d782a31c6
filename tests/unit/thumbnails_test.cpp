// Thumbnails that cannot hurt the server: at most 320 px on the longest
// side, a picture that could be a decompression bomb refused at once (by its
// pixels, or by what its decode would allocate), and a result kept until
// the file changes, a failure too.
#include "thumbnails.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "jpeg_frame.h"
#include "temp_dir.h"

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
    const Thumbnail thumbnail = scaledJpeg(reinterpret_cast<const unsigned char*>(picture.data()),
                                           picture.size(), Thumbnails::kMaxSide, DecodeLimits{});
    ASSERT_TRUE(thumbnail.jpeg);
    EXPECT_EQ(thumbnail.refused, "");
    const Size got = sizeOf(*thumbnail.jpeg);
    EXPECT_EQ(got.width, row.expected.width);
    EXPECT_EQ(got.height, row.expected.height);
  }
}

Thumbnail thumbnailOf(const std::string& jpeg, const DecodeLimits& limits = {}) {
  return scaledJpeg(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                    Thumbnails::kMaxSide, limits);
}

TEST(Thumbnails, APictureThatCouldBeABombIsRefusedAtOnceWithWhy) {
  const struct Row {
    const char* what;
    std::string jpeg;
    const char* refusedFor;  // empty: not refused
  } rows[] = {
      // Gigabytes and seconds, were either decoded.
      {"30000 x 30000 pixels", claiming(jpegOf(64, 64, TJFLAG_PROGRESSIVE), 30000, 30000),
       "more than 200 megapixels"},
      // Under 200 MP, but a whole-image buffer of 561 MiB even at 1/8.
      {"a progressive 14000 x 14000", claiming(jpegOf(64, 64, TJFLAG_PROGRESSIVE), 14000, 14000),
       "would take 573 MiB"},
      // One scan: decoded a row of blocks at a time (and then found short).
      {"a baseline 14000 x 14000", claiming(jpegOf(64, 64), 14000, 14000), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto start = std::chrono::steady_clock::now();
    const Thumbnail thumbnail = thumbnailOf(row.jpeg);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (row.refusedFor[0] == '\0') {
      EXPECT_EQ(thumbnail.refused, "");
    } else {
      EXPECT_NE(thumbnail.refused.find(row.refusedFor), std::string::npos) << thumbnail.refused;
      EXPECT_FALSE(thumbnail.jpeg);
    }
  }
  // The bound is the caller's: a higher one lets the progressive file through.
  const std::string big = jpegOf(2048, 2048, TJFLAG_PROGRESSIVE);
  EXPECT_NE(thumbnailOf(big, {200'000'000, 4 << 20}).refused, "");
  EXPECT_TRUE(thumbnailOf(big, {200'000'000, 64 << 20}).jpeg);
  const Thumbnail notJpeg = thumbnailOf("not a picture");
  EXPECT_FALSE(notJpeg.jpeg);
  EXPECT_EQ(notJpeg.refused, "");
}

TEST(JpegFrame, ItsScansAndBlocksAreReadFromTheMarkers) {
  // 64 x 64 at 4:2:0: 8 x 8 blocks of luma, 4 x 4 of each chroma, 128 bytes each.
  const std::string baseline = jpegOf(64, 64), progressive = jpegOf(64, 64, TJFLAG_PROGRESSIVE);
  const auto frameOf = [](const std::string& jpeg) {
    return readJpegFrame(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  };
  const std::optional<JpegFrame> one = frameOf(baseline), many = frameOf(progressive);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->width, 64);
  EXPECT_EQ(one->scans, 1);
  EXPECT_FALSE(one->multiScan());
  EXPECT_GT(many->scans, 1);
  EXPECT_TRUE(many->progressive);
  EXPECT_EQ(many->imageBlockBytes, (64u + 16 + 16) * 128);
  EXPECT_EQ(decodeBytes(*one, 8, 8), 8u * 8 * 3 + 4 * one->rowBlockBytes);
  EXPECT_EQ(decodeBytes(*many, 8, 8), 8u * 8 * 3 + 4 * many->rowBlockBytes + 96 * 128);
  EXPECT_FALSE(frameOf(baseline.substr(0, 20)));      // no frame header before its end
  EXPECT_FALSE(frameOf("\xff\xd8\xff\xda\x00\x02"));  // a scan before any frame
}

class ThumbnailCache : public ::testing::Test {
 protected:
  void put(const std::string& data, std::int64_t mtime) {
    // Written under another name and moved in: a new inode each time.
    const std::string temporary = dir_.path() + "/.new";
    std::ofstream(temporary, std::ios::binary) << data;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
    ASSERT_EQ(std::rename(temporary.c_str(), (dir_.path() + "/IMG_0001.jpg").c_str()), 0);
  }
  // The same bytes written into the file where it is: the same inode.
  void overwrite(const std::string& data, std::int64_t mtime) {
    const std::string path = dir_.path() + "/IMG_0001.jpg";
    std::ofstream(path, std::ios::binary | std::ios::in) << data;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  Thumbnail get() {
    std::optional<OpenPicture> picture = openPicture(dir_.path(), "IMG_0001.jpg");
    EXPECT_TRUE(picture);
    return picture ? thumbnails_.of(*picture) : Thumbnail{};
  }

  test::TempDir dir_{"oculatra-thumbs"};
  Thumbnails thumbnails_;
};

TEST_F(ThumbnailCache, AFailureIsKeptUntilTheFileChanges) {
  const std::string good = jpegOf(640, 480);
  const std::string bomb = claiming(jpegOf(640, 480, TJFLAG_PROGRESSIVE), 14000, 14000);
  // Both of one size (bytes after the end marker are not read).
  const std::size_t size = std::max(good.size(), bomb.size());
  const std::string padded = good + std::string(size - good.size(), '\0');
  const std::string bombPadded = bomb + std::string(size - bomb.size(), '\0');
  put(bombPadded, 1000);
  EXPECT_NE(get().refused, "");
  // Good bytes under the same size, time and inode: the kept refusal, not
  // another decode.
  overwrite(padded, 1000);
  EXPECT_NE(get().refused, "");
  overwrite(padded, 1001);  // its time changed
  EXPECT_TRUE(get().jpeg);
  put(bombPadded, 1001);  // only its inode changed
  EXPECT_NE(get().refused, "");
}

}  // namespace
}  // namespace oculatra::web
