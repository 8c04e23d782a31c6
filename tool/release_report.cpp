#include "release_report.h"

namespace oculatra::tool {

std::string releaseFailureLine(CameraStatus status) {
  switch (status) {
    case STATUS_HOST_NOT_RUNNING:
      return "Oculatra is not running";
    case STATUS_CAMERA_NOT_CONNECTED:
      return "Camera is not connected";
    case STATUS_CAMERA_BUSY:
      return "Camera is busy";
    case STATUS_FAILED:
      return "Timeout waiting for image to be saved";
    default:
      return "ERROR: unexpected return status: " + std::to_string(status);
  }
}

}  // namespace oculatra::tool
