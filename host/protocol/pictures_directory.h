// Where pictures go: the directory chosen on the command line (made
// absolute against the host's working directory), or else a new
// private one. Front ends make it once they hold the single-host lock, so a
// refused host leaves nothing behind; a directory made here is removed again
// at exit while it is still empty.
#pragma once

#include <string>

namespace oculatra::host {

class PicturesDirectory {
 public:
  explicit PicturesDirectory(const std::string& chosen);
  ~PicturesDirectory();
  PicturesDirectory(const PicturesDirectory&) = delete;
  PicturesDirectory& operator=(const PicturesDirectory&) = delete;

  // Empty when no directory could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace oculatra::host
