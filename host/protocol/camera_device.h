// What a camera does for the host: its state, the three settings by step
// number, and a capture that runs on its own. The simulated camera and the
// camera reached through libgphoto2 are the two devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oculatra::host {

enum class DeviceState { NotConnected, Ready, Busy };

struct CapturedPicture {
  enum class Outcome { Downloaded, KeptOnCard, Failed };
  Outcome outcome = Outcome::Failed;
  std::vector<unsigned char> bytes;  // the picture as the camera gave it, comment added
  std::string extension;             // ".jpg", ".cr2", ...
  // A RAW file taken with the same release, saved beside the picture.
  std::vector<unsigned char> rawBytes;
  std::string rawExtension;
  std::string note;  // why it failed, for the log
};

class CameraDevice {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~CameraDevice() = default;

  // From what the device knows now; never waits for the camera.
  virtual DeviceState state() = 0;
  // Each returns whether the camera took the step; it may wait a bounded
  // time for the camera, never longer.
  virtual bool setZoom(std::int32_t step) = 0;
  virtual bool setShutter(std::int32_t step) = 0;
  virtual bool setAperture(std::int32_t step) = 0;
  // Starts a capture and returns at once; false when none could start.
  virtual bool startCapture(const std::string& comment) = 0;

  // For the front end's loop: a descriptor that becomes readable when the
  // device has news (-1: none), and when it wants to be asked again.
  virtual int eventFd() const { return -1; }
  virtual Clock::time_point wakeAt() const { return Clock::time_point::max(); }
  // Lets the device do what is due; returns the capture once it has ended.
  virtual std::optional<CapturedPicture> service(Clock::time_point now) = 0;
  // One line for the log, when the device has something to say (empty: nothing).
  virtual std::string takeLogLine() { return {}; }
};

}  // namespace oculatra::host
