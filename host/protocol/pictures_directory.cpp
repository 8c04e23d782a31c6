#include "pictures_directory.h"

#include <filesystem>
#include <system_error>

#include "new_files.h"

namespace oculatra::host {

PicturesDirectory::PicturesDirectory(const std::string& chosen) {
  // A directory given on the command line is taken from where the host starts.
  std::error_code error;
  if (!chosen.empty()) {
    path_ = std::filesystem::absolute(chosen, error).lexically_normal().string();
    return;
  }
  path_ = makePrivateTempDirectory("oculatra-pictures-");
  made_ = !path_.empty();
}

PicturesDirectory::~PicturesDirectory() {
  // remove() takes a directory away only when it is empty.
  std::error_code ignored;
  if (made_) std::filesystem::remove(path_, ignored);
}

}  // namespace oculatra::host
