// Small JPEGs of the pictures for the page's strip: decoded at a reduced
// scale (the JPEG decoder's own scaling, so a 24-megapixel picture costs a
// fraction of a full decode) and kept by name, size and modification time.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "picture_store.h"

namespace oculatra::web {

class Thumbnails {
 public:
  static constexpr int kMaxWidth = 320;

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

  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> ages_;  // most recently used first
};

// A thumbnail of JPEG bytes at most `maxWidth` wide; empty when they are not a JPEG.
std::optional<std::string> scaledJpeg(const unsigned char* data, std::size_t size, int maxWidth);

}  // namespace oculatra::web
