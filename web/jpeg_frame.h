// What a JPEG's decode will cost, read from its markers before any decode.
// A file of one scan is decoded a row of blocks at a time; a file of several
// scans (every progressive one) makes libjpeg keep the coefficients of the
// whole image, 128 bytes for each 8x8 block of each component, whatever the
// scale it is asked for: a file of a few hundred bytes can claim gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace oculatra::web {

struct JpegFrame {
  int width = 0, height = 0;
  bool progressive = false;
  int scans = 0;  // start-of-scan markers seen
  // The whole-image coefficient buffer, and one row of blocks of each
  // component (what any decode holds).
  std::uint64_t imageBlockBytes = 0, rowBlockBytes = 0;

  bool multiScan() const { return progressive || scans > 1; }
};

// The frame of the JPEG in `data`; nothing when it is not one, or has no
// frame header before its first scan.
std::optional<JpegFrame> readJpegFrame(const unsigned char* data, std::size_t size);

// The most a decode of `frame` into an RGB image of `width` x `height` may
// allocate.
std::uint64_t decodeBytes(const JpegFrame& frame, int width, int height);

}  // namespace oculatra::web
