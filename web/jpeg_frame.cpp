#include "jpeg_frame.h"

#include <algorithm>

namespace oculatra::web {
namespace {

constexpr std::uint64_t kBlockBytes = 64 * 2;  // 8x8 coefficients of 16 bits

std::uint64_t divideUp(std::uint64_t a, std::uint64_t b) {
  return (a + b - 1) / b;
}

std::uint64_t roundUp(std::uint64_t a, std::uint64_t b) {
  return divideUp(a, b) * b;
}

bool isStartOfFrame(unsigned char marker) {
  // C0-CF but DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool standsAlone(unsigned char marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);  // TEM, RSTn
}

// The frame header's segment (after its length): sizes and sampling.
bool readFrame(const unsigned char* s, std::size_t length, unsigned char marker, JpegFrame& out) {
  if (length < 6) return false;
  out.height = (s[1] << 8) | s[2];
  out.width = (s[3] << 8) | s[4];
  const int components = s[5];
  if (out.width == 0 || out.height == 0 || components == 0 ||
      length < 6 + 3 * static_cast<std::size_t>(components)) {
    return false;
  }
  out.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
  int maxH = 1, maxV = 1;
  for (int i = 0; i < components; ++i) {
    const unsigned char factors = s[6 + 3 * i + 1];
    if ((factors >> 4) == 0 || (factors & 15) == 0) return false;
    maxH = std::max(maxH, factors >> 4);
    maxV = std::max(maxV, factors & 15);
  }
  for (int i = 0; i < components; ++i) {
    const unsigned char factors = s[6 + 3 * i + 1];
    const std::uint64_t h = factors >> 4, v = factors & 15;
    // As libjpeg sizes its buffers: blocks rounded up to whole MCUs.
    const std::uint64_t wide = roundUp(divideUp(out.width * h, maxH * 8ull), h);
    const std::uint64_t high = roundUp(divideUp(out.height * v, maxV * 8ull), v);
    out.imageBlockBytes += wide * high * kBlockBytes;
    out.rowBlockBytes += wide * v * kBlockBytes;
  }
  return true;
}

}  // namespace

std::optional<JpegFrame> readJpegFrame(const unsigned char* data, std::size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  JpegFrame frame;
  bool haveFrame = false;
  std::size_t at = 2;
  while (at + 1 < size) {
    if (data[at] != 0xFF || data[at + 1] == 0xFF) {  // stray bytes, fill bytes
      ++at;
      continue;
    }
    const unsigned char marker = data[at + 1];
    at += 2;
    if (marker == 0xD9) break;  // end of image
    if (standsAlone(marker) || marker == 0x00) continue;
    if (at + 2 > size) break;
    const std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
    if (length < 2 || at + length > size) break;  // truncated: what was seen counts
    if (isStartOfFrame(marker) && !haveFrame) {
      if (!readFrame(data + at + 2, length - 2, marker, frame)) return std::nullopt;
      haveFrame = true;
    }
    at += length;
    if (marker != 0xDA) continue;
    if (!haveFrame) return std::nullopt;
    ++frame.scans;
    // The scan's entropy-coded data, up to the next marker that is not a
    // stuffed byte or a restart.
    while (at + 1 < size &&
           !(data[at] == 0xFF && data[at + 1] != 0x00 && !standsAlone(data[at + 1]))) {
      ++at;
    }
  }
  if (!haveFrame) return std::nullopt;
  return frame;
}

std::uint64_t decodeBytes(const JpegFrame& frame, int width, int height) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height * 3;
  // A row of blocks is held a few times over (coefficients, samples, context).
  const std::uint64_t rows = 4 * frame.rowBlockBytes;
  return pixels + rows + (frame.multiScan() ? frame.imageBlockBytes : 0);
}

}  // namespace oculatra::web
