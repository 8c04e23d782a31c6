/*
 * File names are classed by the text from their last dot on, lower-cased so that ".JPG" and ".jpg"
 * compare equal.
 */
#include "file_kinds.h"

#include <cctype>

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

bool isJpegExtension(const std::string& extension) {
  // Compares exactly: pass the result of extensionOf(), dot included.
  return extension == ".jpg" || extension == ".jpeg";
}

}  // namespace oculatra::gphoto2
