#include "pictures_directory.h"

#include <filesystem>
#include <system_error>

#include "new_files.h"

namespace oculatra::host {

PicturesDirectory::PicturesDirectory(const std::string& chosen) : path_(chosen) {
  if (!path_.empty()) return;
  path_ = makePrivateTempDirectory("oculatra-pictures-");
  made_ = !path_.empty();
}

PicturesDirectory::~PicturesDirectory() {
  // remove() takes a directory away only when it is empty.
  std::error_code ignored;
  if (made_) std::filesystem::remove(path_, ignored);
}

}  // namespace oculatra::host
