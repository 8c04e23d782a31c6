// What the console tool needs from the outside world, each behind a small
// interface: the camera library, the framework (start-up and file handling),
// the clock, and the console. main() wires the real ones; tests, fakes.
#pragma once

#include <cstdint>
#include <string>

#include "OculatraLib.h"

namespace oculatra::tool {

// The six library functions the tool uses.
class Camera {
 public:
  virtual ~Camera() = default;
  virtual CameraStatus releaseShutter(std::int32_t timeout, char* buffer, std::int32_t length) = 0;
  virtual CameraStatus setZoomPosition(std::int32_t position) = 0;
  virtual CameraStatus setShutterAperture(std::int32_t shutter, std::int32_t aperture) = 0;
  virtual CameraStatus setOutputPath(const char* path) = 0;
  virtual CameraStatus getOutputPath(char* buffer, std::int32_t length) = 0;
  virtual CameraStatus setComment(const char* comment) = 0;
};

// A failed removal or move of a file; what went wrong is not reported.
struct FileException {};

class Framework {
 public:
  virtual ~Framework() = default;
  // The framework's start-up; false when it failed.
  virtual bool initialize() = 0;
  virtual bool fileExists(const char* name) = 0;
  // Both throw FileException on failure.
  virtual void removeFile(const char* name) = 0;
  virtual void moveFile(const char* from, const char* to) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Local times follow the time zone of the environment from now on.
  virtual void loadTimeZone() = 0;
  virtual std::int64_t calendarSeconds() = 0;
  virtual void sleepMs(std::uint32_t milliseconds) = 0;
};

// Each line is written whole, followed by a newline and a flush.
class Console {
 public:
  virtual ~Console() = default;
  virtual void outLine(const std::string& text) = 0;
  virtual void errLine(const std::string& text) = 0;
};

struct ToolServices {
  Camera& camera;
  Framework& framework;
  Clock& clock;
  Console& console;
};

}  // namespace oculatra::tool
