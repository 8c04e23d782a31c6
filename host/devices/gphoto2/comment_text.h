// The comment as text for metadata that must be Unicode (XMP, a Unicode
// UserComment). Clients send 8-bit bytes with no character set: UTF-8 when
// the bytes are valid UTF-8, else the Windows-1252 that a Windows caller sends.
#pragma once

#include <string>

namespace oculatra::gphoto2 {

bool isAscii(const std::string& bytes);
bool isValidUtf8(const std::string& bytes);
// The bytes as UTF-8: unchanged when valid UTF-8, else read as Windows-1252.
std::string commentAsUtf8(const std::string& bytes);

}  // namespace oculatra::gphoto2
