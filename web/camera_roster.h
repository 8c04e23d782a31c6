// Every camera of the user that the server serves: the default camera, and
// each named camera whose host has made its directory in the private
// runtime directory (found there, so that hosts started later are served
// too). A camera's service, live view and picture index are made the first
// time it is asked for, and kept: a host stopped since shows as not running.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera_identity.h"
#include "camera_service.h"
#include "live_feed.h"
#include "picture_index.h"

namespace oculatra::web {

struct CameraUnit {
  using KeepWebcam = std::function<bool(const std::string&, const std::string&)>;
  CameraUnit(const std::string& cameraName, KeepWebcam keepWebcam)
      : name(cameraName), service(cameraName, std::move(keepWebcam)), live(cameraName) {}
  const std::string name;  // "": the default camera
  CameraService service;
  LiveFeed live;
  PictureIndex pictures;
};

// A camera as the list of the user's cameras shows it.
struct RunningCamera {
  CameraUnit* unit;
  std::optional<posix::CameraIdentity> identity;  // while its host has a camera connected
};

class CameraRoster {
 public:
  // Cameras served at most: a runtime directory full of names makes no more.
  static constexpr std::size_t kMostCameras = 64;

  explicit CameraRoster(CameraUnit::KeepWebcam keepWebcam);

  // The default camera's, always there.
  CameraUnit& standard() { return *units_.at(""); }
  // "": the default camera; a name whose host has its directory now (or had,
  // once served); null for every other name.
  CameraUnit* find(const std::string& name);
  // The cameras whose hosts run now (their socket is there), the default
  // camera first, then by name.
  std::vector<RunningCamera> running();
  // Ends every camera's service.
  void stop();

 private:
  CameraUnit* unitLocked(const std::string& name);

  CameraUnit::KeepWebcam keepWebcam_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<CameraUnit>> units_;
};

}  // namespace oculatra::web
