#include "sim_device.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "picture.h"

namespace oculatra::sim {

SimDevice::SimDevice(SimCameraOptions options, std::function<std::string()> timeOfDay)
    : options_(options), timeOfDay_(std::move(timeOfDay)) {}

host::CameraDevice::Identity SimDevice::identity() const {
  if (options_.state == CameraState::NotConnected) return {};
  return {"OculatraSim", "0"};
}

host::DeviceState SimDevice::state() {
  if (options_.state == CameraState::NotConnected) return host::DeviceState::NotConnected;
  if (options_.state == CameraState::Busy || due_ != Clock::time_point::max()) {
    return host::DeviceState::Busy;
  }
  return host::DeviceState::Ready;
}

bool SimDevice::setZoom(std::int32_t step) {
  zoom_ = step;
  return true;
}

bool SimDevice::setShutter(std::int32_t step) {
  shutter_ = step;
  return true;
}

bool SimDevice::setAperture(std::int32_t step) {
  aperture_ = step;
  return true;
}

void SimDevice::setComment(const std::string& comment) {
  comment_ = comment;
}

bool SimDevice::startCapture() {
  if (state() != host::DeviceState::Ready) return false;
  ++frame_;
  due_ = Clock::now() + std::chrono::milliseconds(options_.saveDelayMs);
  return true;
}

bool SimDevice::setLiveView(bool on) {
  if (!options_.liveView) return !on;
  liveView_ = on;
  toldNotConnected_ = false;
  nextFrame_ = Clock::time_point::min();
  return true;
}

void SimDevice::saveEnded(const host::PictureFile& file,
                          const std::optional<host::ShotPlace>& saved) {
  (void)file;
  if (saved) shotsSaved_.push_back(*saved);
}

SimDevice::Clock::time_point SimDevice::wakeAt() const {
  if (!shotsSaved_.empty()) return Clock::time_point::min();
  // While a capture runs the live view pauses: its next frame follows it.
  const bool framing = liveView_ && options_.state != CameraState::NotConnected;
  return framing ? std::min(due_, nextFrame_) : due_;
}

host::DeviceNews SimDevice::service(Clock::time_point now) {
  host::DeviceNews news;
  news.shotsSaved = std::exchange(shotsSaved_, {});
  if (liveView_ && options_.state == CameraState::NotConnected && !toldNotConnected_) {
    toldNotConnected_ = true;
    news.liveViewProblem = "Camera is not connected";
  }
  if (liveView_ && options_.state != CameraState::NotConnected &&
      due_ == Clock::time_point::max() && now >= nextFrame_) {
    const auto period = std::chrono::microseconds(1'000'000 / std::max(options_.liveViewFps, 1));
    // A steady rate, from the frame's due time; after a pause, from now.
    nextFrame_ = nextFrame_ + period > now ? nextFrame_ + period : now + period;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    news.frame =
        host::LiveFrame{std::make_shared<const std::vector<unsigned char>>(
                            encodeLiveFrame(++liveFrames_, timeOfDay_())),
                        std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()};
  }
  if (now < due_) return news;
  due_ = Clock::time_point::max();
  nextFrame_ = now;  // frames resume at once after the picture
  host::CapturedPicture picture;
  if (options_.cardOnly) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    news.capture = picture;
    return news;
  }
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  picture.picture.bytes =
      encodePicture({frame_, timeOfDay_(), zoom_, shutter_, aperture_, comment_});
  picture.picture.extension = ".jpg";
  char name[32];
  std::snprintf(name, sizeof name, "SIM_%04ld.JPG", frame_ % 10000);
  picture.picture.cameraName = name;
  news.capture = picture;
  return news;
}

}  // namespace oculatra::sim
