// The process that talks to the camera through libgphoto2, whose calls can
// block without limit: the host owns it, asks it over a socket, and ends it
// when it misses a deadline.
#pragma once

#include <cstdio>
#include <string>

namespace oculatra::gphoto2 {

struct CameraSelection {
  std::string model;   // libgphoto2's model name; empty: the first camera detected
  std::string port;    // "usb:001,004", "ptpip:..."; empty: wherever the camera is
  std::string serial;  // only the camera with this serial number; empty: any
};

// Serves requests on `socketFd` until the host closes it, then closes the
// camera (which gives it its own controls back) and exits; never returns.
[[noreturn]] void runCameraWorker(int socketFd, const CameraSelection& selection);

// Writes one line for each camera detected, "MODEL<tab>PORT<tab>SERIAL" (the
// serial empty where it cannot be read without opening the camera); 1 when
// libgphoto2's drivers or ports cannot be loaded.
int listCameras(std::FILE* out);

}  // namespace oculatra::gphoto2
