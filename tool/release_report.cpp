/*
 * Turns a status, and for settings the kind of setting, into one line of text without a newline;
 * the caller picks the stream and the console ends the line.
 */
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
      // STATUS_OK has no case and would land here too, so ask only after a failure.
      return "ERROR: unexpected return status: " + std::to_string(status);
  }
}

std::string settingFailureLine(Setting setting, CameraStatus status) {
  const std::string number = std::to_string(status);
  switch (setting) {
    case Setting::Zoom:
      return "Error zooming lens";  // without the status
    case Setting::Shutter:
      return "Error setting shutter speed, error: " + number;
    case Setting::Aperture:
      return "Error setting aperture, error: " + number;
    case Setting::Comment:
      return "Error setting comment, error: " + number;
    case Setting::OutputDirectory:
      break;
  }
  // Stands after the switch so that a value outside the enumeration also gets a text.
  return "Error setting output directory, error: " + number;
}

}  // namespace oculatra::tool
