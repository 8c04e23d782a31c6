/*
 * Plays a camera against the clock, without a thread of its own. Starting a capture only sets the
 * deadline `due_`; wakeAt() names the next time to call service(), which makes the picture once
 * the deadline has passed and also delivers live-view frames and saved shots. While `due_` is
 * max() no capture runs, and state() relies on that. Shutter, aperture and zoom are held twice, as
 * step numbers and as text in `description_`, and refreshSeeds() carries the numbers over to the
 * text.
 */
#include "sim_device.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "camera_settings.h"
#include "picture.h"

namespace oculatra::sim {
namespace {

using host::CameraSetting;

CameraSetting choice(std::string name, std::string label, std::vector<std::string> choices,
                     std::string value) {
  CameraSetting setting;
  setting.name = std::move(name);
  setting.label = std::move(label);
  setting.kind = CameraSetting::Kind::Choice;
  setting.choices = std::move(choices);
  setting.value = std::move(value);
  return setting;
}

// Steps as the block numbers them: 0 the longest time, the widest aperture.
CameraSetting stepped(CameraSetting setting) {
  setting.steps = CameraSetting::Steps::ByChoice;
  // A choice's position is its step: "1/60" is the twelfth shutter speed, so step 11.
  for (std::size_t i = 0; i < setting.choices.size(); ++i) {
    setting.choiceSteps.push_back(static_cast<std::int32_t>(i));
  }
  return setting;
}

// The starting values of shutter, aperture and zoom must be those of step 0, because the
// constructor does not call refreshSeeds(). That method also finds these three settings by name
// and relies on their being here.
host::CameraDescription simSettings() {
  host::CameraDescription d;
  d.model = "OculatraSim";
  d.serial = "0";
  d.lens = "Simulated 18-55mm f/3.5-5.6";
  d.bulb = true;
  d.settings.push_back(
      stepped(choice("shutterspeed", "Shutter Speed",
                     {"30", "15", "8", "4", "2", "1", "1/2", "1/4", "1/8", "1/15", "1/30", "1/60",
                      "1/125", "1/250", "1/500", "1/1000", "1/2000", "1/4000"},
                     "30")));
  d.settings.push_back(stepped(
      choice("f-number", "Aperture",
             {"f/1.8", "f/2", "f/2.8", "f/4", "f/5.6", "f/8", "f/11", "f/16", "f/22"}, "f/1.8")));
  CameraSetting zoom;
  zoom.name = "zoom";
  zoom.label = "Zoom";
  zoom.kind = CameraSetting::Kind::Range;
  zoom.low = 0;
  zoom.high = 10;
  zoom.increment = 1;
  zoom.value = "0";
  zoom.steps = CameraSetting::Steps::ByRange;
  d.settings.push_back(zoom);
  d.settings.push_back(choice(
      "iso", "ISO Speed", {"Auto", "100", "200", "400", "800", "1600", "3200", "6400"}, "Auto"));
  d.settings.push_back(
      choice("whitebalance", "White Balance",
             {"Auto", "Daylight", "Shade", "Cloudy", "Tungsten", "Fluorescent", "Flash"}, "Auto"));
  d.settings.push_back(choice("exposurecompensation", "Exposure Compensation",
                              {"-3", "-2.7", "-2.3", "-2", "-1.7", "-1.3", "-1", "-0.7", "-0.3",
                               "0", "0.3", "0.7", "1", "1.3", "1.7", "2", "2.3", "2.7", "3"},
                              "0"));
  d.settings.push_back(choice("imageformat", "Image Format", {"JPEG", "RAW", "RAW+JPEG"}, "JPEG"));
  d.settings.push_back(choice("focusmode", "Focus Mode", {"Manual", "AF-S", "AF-C"}, "AF-S"));
  CameraSetting serial;
  serial.name = "serialnumber";
  serial.label = "Serial Number";
  serial.value = "0";
  serial.readOnly = true;
  d.settings.push_back(serial);
  return d;
}

}  // namespace

SimDevice::SimDevice(SimCameraOptions options, std::function<std::string()> timeOfDay)
    : options_(options),
      timeOfDay_(std::move(timeOfDay)),
      description_(simSettings()),
      batteryTenths_(std::clamp(options.batteryPercent, 0, 100) * 10L) {}

// Must follow every change of a step. A step that has no label is shown by its number, such as
// "step 40", and the version rises even when the text stays the same.
void SimDevice::refreshSeeds() {
  const std::pair<const char*, std::int32_t> seeds[] = {
      {"shutterspeed", shutter_}, {"f-number", aperture_}, {"zoom", zoom_}};
  for (const auto& [name, step] : seeds) {
    host::CameraSetting* setting = host::findSetting(description_, name);
    setting->value = host::valueOfStep(*setting, step).value_or("step " + std::to_string(step));
  }
  ++version_;
}

std::optional<host::CameraDescription> SimDevice::describe() const {
  if (options_.state == CameraState::NotConnected) return std::nullopt;
  host::CameraDescription d = description_;
  // Tenths are cut, not rounded: after one shot from full, 999 tenths read as 99%.
  d.batteryPercent = static_cast<int>(batteryTenths_ / 10);
  d.battery = std::to_string(*d.batteryPercent) + "%";
  const std::uint64_t size = static_cast<std::uint64_t>(options_.cardSizeMb) << 20;
  // The sizes are unsigned, so a full card must give 0 here rather than wrap round to a huge
  // number.
  const std::uint64_t free = size > cardUsed_ ? size - cardUsed_ : 0;
  // The shots left are estimated from the last picture's size, which starts at 20000 and is kept
  // at 1 or more, so the division is always defined.
  d.storages.push_back({"SD card", free, static_cast<std::int64_t>(free / lastPictureBytes_)});
  return d;
}

host::SettingResult SimDevice::setSetting(const std::string& name, const std::string& value) {
  host::CameraSetting* setting = host::findSetting(description_, name);
  // Has to come before `setting` is dereferenced: a refusal ends the call with nothing changed.
  if (std::string refusal = host::refusalFor(setting, name, value); !refusal.empty()) {
    return {refusal};
  }
  if (const std::optional<std::int32_t> step = host::stepOf(*setting, value)) {
    (name == "shutterspeed" ? shutter_ : name == "f-number" ? aperture_ : zoom_) = *step;
    refreshSeeds();
    return {};
  }
  setting->value = value;
  ++version_;
  return {};
}

host::CameraDevice::Identity SimDevice::identity() const {
  if (options_.state == CameraState::NotConnected) return {};
  return {"OculatraSim", "0"};
}

// A missing connection outranks everything else; a running capture counts as busy even when the
// options say Ready.
host::DeviceState SimDevice::state() {
  if (options_.state == CameraState::NotConnected) return host::DeviceState::NotConnected;
  if (options_.state == CameraState::Busy || due_ != Clock::time_point::max()) {
    return host::DeviceState::Busy;
  }
  return host::DeviceState::Ready;
}

// The step is taken without a range check. Like the shutter and aperture steps, it is read when
// the capture ends, so a change made during the save delay shows in that picture.
bool SimDevice::setZoom(std::int32_t step) {
  zoom_ = step;
  refreshSeeds();
  return true;
}

bool SimDevice::setShutter(std::int32_t step) {
  shutter_ = step;
  refreshSeeds();
  return true;
}

bool SimDevice::setAperture(std::int32_t step) {
  aperture_ = step;
  refreshSeeds();
  return true;
}

void SimDevice::setComment(const std::string& comment) {
  comment_ = comment;
}

bool SimDevice::startCapture() {
  if (state() != host::DeviceState::Ready) return false;
  ++frame_;
  // Cleared so that an ordinary shot after a bulb shot is not labelled with the old exposure.
  bulb_ = std::chrono::milliseconds(0);
  due_ = Clock::now() + std::chrono::milliseconds(options_.saveDelayMs);
  return true;
}

std::string SimDevice::startBulb(std::chrono::milliseconds exposure) {
  if (!startCapture()) return "Camera is busy";
  // Only after startCapture(), which resets `bulb_` and sets `due_`. An exposure of 2000 ms with a
  // save delay of 200 ms ends after 2200 ms. An empty result means it started.
  bulb_ = exposure;
  due_ += exposure;
  return {};
}

bool SimDevice::setLiveView(bool on) {
  // Without live view, switching it off still succeeds; only switching it on fails.
  if (!options_.liveView) return !on;
  liveView_ = on;
  toldNotConnected_ = false;
  // The first frame is due at once, and the reset flag above lets a missing connection be reported
  // once more.
  nextFrame_ = Clock::time_point::min();
  return true;
}

void SimDevice::saveEnded(const host::PictureFile& file,
                          const std::optional<host::ShotPlace>& saved) {
  (void)file;
  // Only queued here; the waiting entry makes wakeAt() ask for service() at once. A save without a
  // place adds nothing.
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
  // Taking the list empties it, so each saved shot is told once.
  news.shotsSaved = std::exchange(shotsSaved_, {});
  if (liveView_ && options_.state == CameraState::NotConnected && !toldNotConnected_) {
    toldNotConnected_ = true;
    news.liveViewProblem = "Camera is not connected";
  }
  if (liveView_ && options_.state != CameraState::NotConnected &&
      due_ == Clock::time_point::max() && now >= nextFrame_) {
    // At least one frame per second, so the division cannot be by zero. At 25 the period is 40 ms:
    // a frame due at 100 ms but served at 103 is followed by one at 140, while one served at 150
    // is followed by one at 190.
    const auto period = std::chrono::microseconds(1'000'000 / std::max(options_.liveViewFps, 1));
    // A steady rate, from the frame's due time; after a pause, from now.
    nextFrame_ = nextFrame_ + period > now ? nextFrame_ + period : now + period;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    news.frame =
        host::LiveFrame{std::make_shared<const std::vector<unsigned char>>(
                            encodeLiveFrame(++liveFrames_, timeOfDay_())),
                        std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()};
  }
  // Also the way out when no capture runs, since `due_` is then max().
  if (now < due_) return news;
  due_ = Clock::time_point::max();
  nextFrame_ = now;  // frames resume at once after the picture
  // Every shot takes its share of the battery and its room on the card.
  if (batteryTenths_ > 0) --batteryTenths_;
  // Charged with the previous picture's size, as this one is not encoded yet; pictures kept on the
  // card are never encoded here and leave that size as it was.
  cardUsed_ += lastPictureBytes_;
  ++version_;
  host::CapturedPicture picture;
  if (options_.cardOnly) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    news.capture = picture;
    return news;
  }
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  picture.picture.bytes =
      encodePicture({frame_, timeOfDay_(), zoom_, shutter_, aperture_, comment_,
                     bulb_.count() > 0 ? "BULB " + host::rangeText(bulb_.count() / 1000.0) + " S"
                                       : std::string()});
  picture.picture.extension = ".jpg";
  lastPictureBytes_ = std::max<std::uint64_t>(picture.picture.bytes.size(), 1);
  char name[32];
  // Four digits, so names repeat after 10000 frames: frame 12345 becomes SIM_2345.JPG.
  std::snprintf(name, sizeof name, "SIM_%04ld.JPG", frame_ % 10000);
  picture.picture.cameraName = name;
  news.capture = picture;
  return news;
}

}  // namespace oculatra::sim
