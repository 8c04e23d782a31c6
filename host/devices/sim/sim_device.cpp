#include "sim_device.h"

#include <utility>

#include "picture.h"

namespace oculatra::sim {

SimDevice::SimDevice(SimCameraOptions options, std::function<std::string()> timeOfDay)
    : options_(options), timeOfDay_(std::move(timeOfDay)) {}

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

host::DeviceNews SimDevice::service(Clock::time_point now) {
  if (now < due_) return {};
  due_ = Clock::time_point::max();
  host::CapturedPicture picture;
  if (options_.cardOnly) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    return {picture, {}};
  }
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  picture.picture.bytes =
      encodePicture({frame_, timeOfDay_(), zoom_, shutter_, aperture_, comment_});
  picture.picture.extension = ".jpg";
  return {picture, {}};
}

}  // namespace oculatra::sim
