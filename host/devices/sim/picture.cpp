/*
 * Draws a test card into an RGB buffer and turns it into a JPEG in memory. Both encoders take the
 * same path: a Canvas is covered by the gradient, text goes over it as filled boxes, and
 * stb_image_write passes the compressed bytes through appendBytes into the returned vector. The
 * still picture alone then has its comment spliced in. Each call builds its own Canvas.
 */
#include "picture.h"

#include <algorithm>
#include <cstring>

#include <stb_easy_font.h>
#include <stb_image_write.h>

namespace oculatra::sim {
namespace {

constexpr int kChannels = 3;
constexpr int kTextScale = 3;

struct Canvas {
  Canvas(int w, int h) : width(w), height(h), pixels(std::size_t(w) * h * kChannels) {}

  int width, height;
  std::vector<unsigned char> pixels;

  // A gradient whose blue changes with `frame`, so successive images differ.
  void gradient(long frame) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Red and green run from 40 to at most 119 across and down. Blue starts at 90 and moves by
        // 37 modulo 120 for each frame: 90, 127, 164, 201, then 118.
        unsigned char* p = &pixels[(std::size_t(y) * width + x) * 3];
        p[0] = static_cast<unsigned char>(40 + (x * 80) / width);
        p[1] = static_cast<unsigned char>(40 + (y * 80) / height);
        p[2] = static_cast<unsigned char>(90 + (frame * 37) % 120);
      }
    }
  }

  // The box is half-open and clipped to the canvas, so text that runs past an edge is cut off
  // instead of written outside `pixels`. A box wholly outside leaves nothing to loop over.
  void fill(int x0, int y0, int x1, int y1, const unsigned char rgb[3]) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) std::memcpy(&pixels[(std::size_t(y) * width + x) * 3], rgb, 3);
    }
  }

  // stb_easy_font lays the text out as quads; each is an axis-aligned box.
  void text(int x, int y, const std::string& line, const unsigned char rgb[3]) {
    struct Vertex {
      float x, y, z;
      unsigned char color[4];
    };
    static_assert(sizeof(Vertex) == 16);
    // Room for 70 quads of four vertices per character; the extra four keep the buffer from being
    // empty for an empty line.
    std::vector<Vertex> quads(line.size() * 70 * 4 + 4);
    std::vector<char> chars(line.begin(), line.end());
    chars.push_back('\0');
    const int count = stb_easy_font_print(0, 0, chars.data(), nullptr, quads.data(),
                                          static_cast<int>(quads.size() * sizeof(Vertex)));
    for (int q = 0; q < count; ++q) {
      // Corners 0 and 2 are opposite ones. With x = 16, a quad from 6 to 7 fills columns 34 up to,
      // not including, 37.
      const Vertex* v = &quads[q * 4];
      fill(x + static_cast<int>(v[0].x) * kTextScale, y + static_cast<int>(v[0].y) * kTextScale,
           x + static_cast<int>(v[2].x) * kTextScale, y + static_cast<int>(v[2].y) * kTextScale,
           rgb);
    }
  }
};

// The encoder delivers its output in pieces, so each call must append; `context` is the vector
// given to stbi_write_jpg_to_func.
void appendBytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// Puts a COM segment behind SOI and the JFIF APP0 segment, where readers
// expect it.
void insertComment(std::vector<unsigned char>& jpeg, const std::string& comment) {
  if (comment.empty() || jpeg.size() < 4) return;
  std::size_t at = 2;
  if (jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg.size() >= 6) {
    // The segment's length counts its own two bytes but not the marker, hence 4 for SOI and
    // marker: a length of 16 gives offset 20.
    at = 4 + ((std::size_t(jpeg[4]) << 8) | jpeg[5]);
  }
  // The 16-bit length includes itself, so a comment is cut at 65533 bytes. Five bytes of comment
  // give a length of 7.
  const std::size_t length = std::min<std::size_t>(comment.size(), 65533) + 2;
  std::vector<unsigned char> segment = {0xFF, 0xFE, static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length & 0xFF)};
  segment.insert(segment.end(), comment.begin(), comment.begin() + (length - 2));
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segment.begin(), segment.end());
}

}  // namespace

std::vector<unsigned char> encodePicture(const PictureInfo& info) {
  Canvas canvas(kPictureWidth, kPictureHeight);
  canvas.gradient(info.frame);
  const unsigned char white[3] = {255, 255, 255};
  const unsigned char yellow[3] = {255, 230, 90};
  canvas.text(16, 16, "FRAME " + std::to_string(info.frame), yellow);
  canvas.text(16, 60, info.timeOfDay, white);
  canvas.text(16, 110, "ZOOM " + std::to_string(info.zoom), white);
  canvas.text(16, 145,
              info.exposure.empty() ? "SHUTTER " + std::to_string(info.shutter) : info.exposure,
              white);
  canvas.text(16, 180, "APERTURE " + std::to_string(info.aperture), white);

  std::vector<unsigned char> jpeg;
  stbi_write_jpg_to_func(appendBytes, &jpeg, kPictureWidth, kPictureHeight, kChannels,
                         canvas.pixels.data(), 90);
  insertComment(jpeg, info.comment);
  return jpeg;
}

std::vector<unsigned char> encodeLiveFrame(long counter, const std::string& timeOfDay) {
  Canvas canvas(kLiveWidth, kLiveHeight);
  canvas.gradient(counter / 25);  // the colour changes once a second, the counter every frame
  const unsigned char white[3] = {255, 255, 255};
  const unsigned char red[3] = {255, 80, 80};
  canvas.text(24, 24, "LIVE " + std::to_string(counter), red);
  canvas.text(24, 80, timeOfDay, white);
  std::vector<unsigned char> jpeg;
  stbi_write_jpg_to_func(appendBytes, &jpeg, kLiveWidth, kLiveHeight, kChannels,
                         canvas.pixels.data(), 75);
  return jpeg;
}

}  // namespace oculatra::sim
