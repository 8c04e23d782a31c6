// What a capture downloads: the picture, and with RAW+JPEG the RAW file
// beside it. The JPEG is the reported picture, whatever order the camera
// announces the files in; names keep the camera's own extension.
#pragma once

#include <string>
#include <vector>

#include "camera_device.h"

namespace oculatra::gphoto2 {

// The camera's file name's extension, in lower case.
std::string extensionOf(const std::string& name);
bool isJpeg(const std::string& extension);
// The camera's path without its extension: the files of one shot share it.
std::string stemOf(const std::string& cameraPath);

// The files of one release, in the order the camera announced them, as the
// reported picture and the files beside it.
void arrangeRelease(std::vector<host::PictureFile> files, host::CapturedPicture& capture);

// Files taken on the camera body, in the order announced, as shots: the
// files of one shot share their name but for the extension (RAW+JPEG).
std::vector<host::BodyShot> arrangeBodyShots(std::vector<host::PictureFile> files);

}  // namespace oculatra::gphoto2
