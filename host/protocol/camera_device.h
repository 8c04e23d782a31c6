// What a camera does for the host: its state, the three settings by step
// number, a capture that runs on its own, and the pictures taken on the
// camera body. The simulated camera and the camera reached through
// libgphoto2 are the two devices.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oculatra::host {

enum class DeviceState { NotConnected, Ready, Busy };

// One file as the camera gave it.
struct PictureFile {
  std::vector<unsigned char> bytes;  // comment added
  std::string extension;             // ".jpg", ".cr2", ... (empty when the camera gave none)
  // Where the camera keeps it, until removeFromCamera(); empty when it keeps
  // no copy.
  std::string cameraPath;
};

struct CapturedPicture {
  enum class Outcome { Downloaded, KeptOnCard, Failed };
  Outcome outcome = Outcome::Failed;
  PictureFile picture;  // the reported picture
  // Files of the same release saved beside it under its number (RAW+JPEG).
  std::vector<PictureFile> beside;
  // Files of earlier releases: announced after their release had ended, or
  // left on the camera when they could not be saved. Each gets a number.
  std::vector<PictureFile> earlier;
  std::string note;  // why it failed, for the log
};

// A picture taken on the camera body while no release ran.
struct BodyShot {
  PictureFile picture;
  std::vector<PictureFile> beside;  // RAW+JPEG: saved under the picture's number
};

// What service() brings.
struct DeviceNews {
  std::optional<CapturedPicture> capture;  // the release's, once it has ended
  std::vector<BodyShot> bodyShots;         // oldest first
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
  // The comment for every picture from now on, released or taken on the body.
  virtual void setComment(const std::string& comment) = 0;
  // Starts a capture and returns at once; false when none could start.
  virtual bool startCapture() = 0;
  // The file is written and synced on disk: the camera may delete its copy.
  // Waits a bounded time, as a setting does.
  virtual void removeFromCamera(const PictureFile& saved) { (void)saved; }

  // For the front end's loop: descriptors that become readable when the
  // device has news, and when it wants to be asked again.
  virtual std::vector<int> eventFds() const { return {}; }
  virtual Clock::time_point wakeAt() const { return Clock::time_point::max(); }
  // Lets the device do what is due.
  virtual DeviceNews service(Clock::time_point now) = 0;
};

}  // namespace oculatra::host
