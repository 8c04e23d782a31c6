// The page's files, embedded in the program at build time.
#pragma once

#include <cstddef>

namespace oculatra::web {

struct PageFile {
  const char* path;  // "/" for the page itself
  const char* contentType;
  const char* data;
  std::size_t size;
};

extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;

}  // namespace oculatra::web
