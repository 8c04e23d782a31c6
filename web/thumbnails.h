// Small JPEGs of the pictures for the page's strip: decoded at a reduced
// scale (the JPEG decoder's own scaling, so a 24-megapixel picture costs a
// fraction of a full decode), then shrunk to at most kMaxSide on the longest
// side, and kept by name, size and modification time. A file that could be a
// decompression bomb is refused: over kMaxPixels, or a progressive JPEG with
// an unreasonable number of scans. At most kMaxDecodes run at once, and a
// file is decoded once: requests for it meanwhile wait for that result.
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

class Thumbnails {
 public:
  static constexpr int kMaxSide = 320;
  static constexpr std::uint64_t kMaxPixels = 200'000'000;
  static constexpr int kMaxDecodes = 2;

  // Keeps at most `capacity` thumbnails, the least recently used leaving first.
  explicit Thumbnails(std::size_t capacity = 1000) : capacity_(capacity) {}

  // The thumbnail of an open picture; empty when it is not a JPEG the
  // decoder can read (the page then shows a placeholder).
  std::optional<std::string> of(OpenPicture& picture);

 private:
  struct Entry {
    std::uint64_t size;
    std::int64_t mtime, mtimeNs;
    std::string jpeg;
    std::list<std::string>::iterator age;
  };

  // A decode under way, and what came of it.
  struct Decode {
    bool done = false;
    std::optional<std::string> jpeg;
  };

  std::optional<std::string> decode(OpenPicture& picture);

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a decode ended
  int decoding_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Decode>> underWay_;  // by name
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> ages_;  // most recently used first
};

// A thumbnail of JPEG bytes at most `maxSide` on its longest side; empty
// when they are not a JPEG, or one over `maxPixels` or with too many scans.
std::optional<std::string> scaledJpeg(const unsigned char* data, std::size_t size, int maxSide,
                                      std::uint64_t maxPixels);

}  // namespace oculatra::web
