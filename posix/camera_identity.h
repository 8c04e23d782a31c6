// Which camera a host drives, for the programs that list the user's cameras
// (the web server): a small file beside the host's endpoints, "MODEL\n" and
// "SERIAL\n", there while a camera is connected.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace oculatra::posix {

inline constexpr char kCameraIdentityFile[] = "Oculatra.camera";

struct CameraIdentity {
  std::string model, serial;  // as the camera names itself; both empty: none connected
  bool operator==(const CameraIdentity& other) const {
    return model == other.model && serial == other.serial;
  }
  bool operator!=(const CameraIdentity& other) const { return !(*this == other); }
};

// Writes `identity` into the host's runtime directory `dir`, or removes the
// file when no camera is connected (both empty). False when it cannot.
bool writeCameraIdentity(const std::string& dir, const CameraIdentity& identity);

// The identity in `dir`, when the file there is a regular file of `user`
// written whole; nothing otherwise.
std::optional<CameraIdentity> readCameraIdentity(const std::string& dir, uid_t user);

}  // namespace oculatra::posix
