#include "downloads.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace oculatra::gphoto2 {

std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot > 15 ||
      name.find('/', dot) != std::string::npos) {
    return {};
  }
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool isJpeg(const std::string& extension) {
  return extension == ".jpg" || extension == ".jpeg";
}

void arrangeRelease(std::vector<host::PictureFile> files, host::CapturedPicture& capture) {
  if (files.empty()) return;
  auto jpeg = std::find_if(files.begin(), files.end(),
                           [](const host::PictureFile& f) { return isJpeg(f.extension); });
  if (jpeg == files.end()) jpeg = files.begin();
  capture.picture = std::move(*jpeg);
  files.erase(jpeg);
  for (host::PictureFile& file : files) capture.beside.push_back(std::move(file));
}

}  // namespace oculatra::gphoto2
