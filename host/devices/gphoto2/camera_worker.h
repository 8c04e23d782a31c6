// The process that talks to the camera through libgphoto2, whose calls can
// block without limit: the host owns it, asks it over a socket, and kills it
// when it misses a deadline.
#pragma once

#include <string>

namespace oculatra::gphoto2 {

struct CameraSelection {
  std::string model;  // libgphoto2's model name; empty: the first camera detected
  std::string port;   // "usb:001,004", "ptpip:..."; empty: the first camera detected
};

// Serves requests on `socketFd` until the host closes it; never returns.
[[noreturn]] void runCameraWorker(int socketFd, const CameraSelection& selection);

}  // namespace oculatra::gphoto2
