// Small JPEGs of the pictures for the page's strip: decoded at a reduced
// scale (the JPEG decoder's own scaling, so a 24-megapixel picture costs a
// fraction of a full decode), then shrunk to at most kMaxSide on the longest
// side, and kept by name, size, modification time and inode. A file that
// could be a decompression bomb is refused before it is decoded: over
// kMaxPixels, or one whose decode would allocate more than the bound (a
// progressive file's whole-image buffer counted from its frame header), or
// during it: a progressive JPEG with an unreasonable number of scans. At most
// kMaxDecodes run at once, and a file is decoded once, whatever came of it:
// requests for it meanwhile wait for that result, and later ones get it
// until the file changes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "picture_store.h"

namespace oculatra::web {

// What came of a picture.
struct Thumbnail {
  std::optional<std::string> jpeg;  // none: not a JPEG the decoder reads (RAW, damaged)
  std::string refused;              // set: why it was not decoded at all
};

struct DecodeLimits {
  std::uint64_t pixels = 200'000'000;
  std::uint64_t bytes = 256ull << 20;  // what one decode may allocate
};

class Thumbnails {
 public:
  static constexpr int kMaxSide = 320;
  static constexpr int kMaxDecodes = 2;

  // Keeps at most `capacity` results, the least recently used leaving first.
  explicit Thumbnails(DecodeLimits limits = {}, std::size_t capacity = 1000)
      : limits_(limits), capacity_(capacity) {}

  // The thumbnail of an open picture.
  Thumbnail of(OpenPicture& picture);

 private:
  struct Entry {
    std::uint64_t size, inode;
    std::int64_t mtime, mtimeNs;
    Thumbnail result;
    std::list<std::string>::iterator age;
  };

  // A decode under way, and what came of it.
  struct Decode {
    bool done = false;
    Thumbnail result;
  };

  Thumbnail decode(OpenPicture& picture);

  DecodeLimits limits_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a decode ended
  int decoding_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Decode>> underWay_;  // by name
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> ages_;  // most recently used first
};

// A thumbnail of JPEG bytes at most `maxSide` on its longest side; no JPEG
// when they are not one, or one with too many scans; refused when it is over
// the limits.
Thumbnail scaledJpeg(const unsigned char* data, std::size_t size, int maxSide,
                     const DecodeLimits& limits);

}  // namespace oculatra::web
