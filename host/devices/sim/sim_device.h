// The simulated camera: a device that is ready, busy or not connected as it
// is told, takes any setting, and after the save delay hands back a real
// JPEG test card that shows what it was set to.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "camera_device.h"

namespace oculatra::sim {

enum class CameraState { Ready, Busy, NotConnected };

struct SimCameraOptions {
  CameraState state = CameraState::Ready;
  int saveDelayMs = 200;
  bool cardOnly = false;  // pictures stay on the card
  bool liveView = true;   // false: a camera without live view
  int liveViewFps = 25;
};

class SimDevice final : public host::CameraDevice {
 public:
  // `timeOfDay` gives "HH:MM:SS" for the picture; tests pass a fixed one.
  SimDevice(SimCameraOptions options, std::function<std::string()> timeOfDay);

  host::DeviceState state() override;
  // "OculatraSim", serial "0", while its camera is connected.
  Identity identity() const override;
  bool setZoom(std::int32_t step) override;
  bool setShutter(std::int32_t step) override;
  bool setAperture(std::int32_t step) override;
  void setComment(const std::string& comment) override;
  bool startCapture() override;
  bool setLiveView(bool on) override;
  // Each picture is a shot of its own: whole once it is saved.
  void saveEnded(const host::PictureFile& file,
                 const std::optional<host::ShotPlace>& saved) override;
  Clock::time_point wakeAt() const override;
  host::DeviceNews service(Clock::time_point now) override;

 private:
  SimCameraOptions options_;
  std::function<std::string()> timeOfDay_;
  Clock::time_point due_ = Clock::time_point::max();  // the capture's end; max() while none
  std::string comment_;
  long frame_ = 0;
  std::int32_t zoom_ = 0;
  std::int32_t shutter_ = 0;
  std::int32_t aperture_ = 0;
  bool liveView_ = false;
  bool toldNotConnected_ = false;
  long liveFrames_ = 0;
  std::vector<host::ShotPlace> shotsSaved_;  // told at the next service()
  // The next live-view frame is due; min(): at the next service().
  Clock::time_point nextFrame_ = Clock::time_point::min();
};

}  // namespace oculatra::sim
