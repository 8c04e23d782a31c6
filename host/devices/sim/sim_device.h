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
  int batteryPercent = 100;  // at the start; a shot takes a tenth of a percent
  long cardSizeMb = 32768;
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
  // Its settings: the three of the block's commands as labels (any step the
  // block gives is taken, as before, and shown as "step N" past the labels),
  // ISO, white balance, exposure compensation, image format and focus mode;
  // its battery and card as its shots drain them.
  std::optional<host::CameraDescription> describe() const override;
  std::uint64_t descriptionVersion() const override { return version_; }
  host::SettingResult setSetting(const std::string& name, const std::string& value) override;
  void setComment(const std::string& comment) override;
  bool startCapture() override;
  // The shutter held open as long as asked, then the save delay.
  std::string startBulb(std::chrono::milliseconds exposure) override;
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
  std::chrono::milliseconds bulb_{0};  // the capture's bulb exposure; 0: its shutter speed
  std::int32_t zoom_ = 0;
  std::int32_t shutter_ = 0;
  std::int32_t aperture_ = 0;
  bool liveView_ = false;
  bool toldNotConnected_ = false;
  long liveFrames_ = 0;
  std::vector<host::ShotPlace> shotsSaved_;  // told at the next service()
  host::CameraDescription description_;      // the settings' current values
  std::uint64_t version_ = 1;
  long batteryTenths_ = 1000;   // of a percent
  std::uint64_t cardUsed_ = 0;  // bytes of the pictures taken
  std::uint64_t lastPictureBytes_ = 20000;
  void refreshSeeds();
  // The next live-view frame is due; min(): at the next service().
  Clock::time_point nextFrame_ = Clock::time_point::min();
};

}  // namespace oculatra::sim
