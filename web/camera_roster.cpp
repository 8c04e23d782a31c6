/*
 * Makes a CameraUnit for a camera when it is first asked for and keeps it in a map by name. find()
 * and running() both get units through unitLocked() with mutex_ held; running() first scans the
 * runtime directory for names and leaves out those without a host's socket. No unit is taken out
 * of the map, so a pointer handed out stays good as long as the roster lives, also after the lock
 * is let go.
 */
#include "camera_roster.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "command_channel.h"
#include "posix_ipc.h"

namespace oculatra::web {
namespace {

// The runtime directory of `camera`, when it is there and private.
std::optional<std::string> dirOf(const std::string& camera) {
  char dir[posix::kPathCapacity];
  if (!posix::cameraRuntimeDir(camera.c_str(), false, dir, sizeof dir, geteuid())) {
    return std::nullopt;
  }
  return std::string(dir);
}

// A host runs there: its socket is there (a host removes it when it stops).
bool hostIn(const std::string& dir) {
  char socketPath[posix::kPathCapacity];
  struct stat st;
  // lstat, so that a symbolic link in the socket's place does not count.
  return posix::endpointPath(dir.c_str(), kMessageName, "", socketPath, sizeof socketPath) &&
         lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// The names of the named cameras' directories in the runtime directory.
std::vector<std::string> namedCameras() {
  std::vector<std::string> names;
  const std::optional<std::string> base = dirOf("");
  if (!base) return names;
  DIR* dir = opendir(base->c_str());
  if (dir == nullptr) return names;
  const std::size_t prefix = std::strlen(posix::kCameraDirPrefix);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix, posix::kCameraDirPrefix) != 0) continue;
    const std::string camera = name.substr(prefix);
    if (posix::isCameraName(camera.c_str())) names.push_back(camera);
  }
  closedir(dir);
  return names;
}

}  // namespace

CameraRoster::CameraRoster(CameraUnit::KeepWebcam keepWebcam) : keepWebcam_(std::move(keepWebcam)) {
  // standard() relies on this entry, and find("") meets it before any check of the name.
  units_.emplace("", std::make_unique<CameraUnit>("", keepWebcam_));
}

CameraUnit* CameraRoster::unitLocked(const std::string& name) {
  const auto known = units_.find(name);
  // Before the checks below: a camera served once is found even when its directory is gone.
  if (known != units_.end()) return known->second.get();
  // The default camera's entry is in the map too: with 64 named ones beside it the size is 65, and
  // a further name is refused.
  if (units_.size() > kMostCameras || !posix::isCameraName(name.c_str()) || !dirOf(name)) {
    return nullptr;
  }
  return units_.emplace(name, std::make_unique<CameraUnit>(name, keepWebcam_)).first->second.get();
}

CameraUnit* CameraRoster::find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return unitLocked(name);
}

std::vector<RunningCamera> CameraRoster::running() {
  std::vector<std::string> names = namedCameras();
  std::sort(names.begin(), names.end());
  names.insert(names.begin(), "");
  std::vector<RunningCamera> cameras;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& name : names) {
    const std::optional<std::string> dir = dirOf(name);
    if (!dir || !hostIn(*dir)) continue;
    CameraUnit* unit = unitLocked(name);
    if (unit == nullptr) continue;
    cameras.push_back({unit, posix::readCameraIdentity(*dir, geteuid())});
  }
  return cameras;
}

void CameraRoster::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each call waits for that camera's thread to end, with mutex_ held.
  for (auto& [name, unit] : units_) unit->service.stop();
}

}  // namespace oculatra::web
