// How a host holds its files on Windows: by their paths alone. Pictures are
// written from memory, so no file is held open for a download.
#pragma once

namespace oculatra::host {

// No download files here: never a valid one.
class HeldFile {
 public:
  int get() const { return -1; }
};

struct DirectoryHold {};

}  // namespace oculatra::host
