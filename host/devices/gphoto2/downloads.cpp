#include "downloads.h"

#include <cctype>
#include <utility>

namespace oculatra::gphoto2 {

std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot > 15) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool isJpeg(const std::string& extension) {
  return extension == ".jpg" || extension == ".jpeg";
}

void keepDownloaded(DownloadedFile& picture, DownloadedFile& raw, DownloadedFile got) {
  if (picture.bytes.empty()) {
    picture = std::move(got);
  } else if (isJpeg(got.extension) && !isJpeg(picture.extension)) {
    raw = std::move(picture);
    picture = std::move(got);
  } else {
    raw = std::move(got);
  }
}

}  // namespace oculatra::gphoto2
