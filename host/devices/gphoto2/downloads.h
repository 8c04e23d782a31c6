// What a capture downloads: the picture, and with RAW+JPEG the RAW file
// beside it. The JPEG is the reported picture, whatever order the camera
// announces the files in; names keep the camera's own extension.
#pragma once

#include <string>
#include <vector>

namespace oculatra::gphoto2 {

struct DownloadedFile {
  std::vector<unsigned char> bytes;
  std::string extension;  // ".jpg", ".cr2", ... (lower case; empty when the name has none)
};

// The camera's file name's extension, in lower case.
std::string extensionOf(const std::string& name);
bool isJpeg(const std::string& extension);

// Takes the next downloaded file into `picture` or `raw`.
void keepDownloaded(DownloadedFile& picture, DownloadedFile& raw, DownloadedFile got);

}  // namespace oculatra::gphoto2
