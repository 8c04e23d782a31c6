// The kinds of file a camera gives, by their names' extensions.
#pragma once

#include <string>
#include <vector>

namespace oculatra::gphoto2 {

// The camera's file name's extension, in lower case.
std::string extensionOf(const std::string& name);
bool isJpegExtension(const std::string& extension);
}  // namespace oculatra::gphoto2
