// The library's C interface: each export runs its operation as callCamera()
// makes every call, on the camera the platform backend picks (on POSIX, the
// one OCULATRA_CAMERA names).
#include "OculatraLib.h"
#include "camera_call.h"
#include "camera_operations.h"

using oculatra::callCamera;
using oculatra::Platform;
using oculatra::SystemPlatform;

extern "C" {

OCULATRA_API CameraStatus OCULATRA_CALL PingCamera(void) {
  // On POSIX the environment is read again for each call, so a changed OCULATRA_CAMERA takes
  // effect with the next one.
  SystemPlatform platform;
  return callCamera(platform, [](Platform& p) { return oculatra::pingCamera(p); });
}

OCULATRA_API CameraStatus OCULATRA_CALL ReleaseShutter(int32_t timeout, char* buffer,
                                                       int32_t length) {
  SystemPlatform platform;
  // The lambda may refer to the parameters because callCamera() runs it before returning and keeps
  // no copy.
  return callCamera(
      platform, [&](Platform& p) { return oculatra::releaseShutter(p, timeout, buffer, length); });
}

OCULATRA_API CameraStatus OCULATRA_CALL SetZoomPosition(int32_t position) {
  SystemPlatform platform;
  return callCamera(platform, [&](Platform& p) { return oculatra::setZoomPosition(p, position); });
}

OCULATRA_API CameraStatus OCULATRA_CALL SetShutterAperture(int32_t shutter, int32_t aperture) {
  SystemPlatform platform;
  return callCamera(
      platform, [&](Platform& p) { return oculatra::setShutterAperture(p, shutter, aperture); });
}

OCULATRA_API CameraStatus OCULATRA_CALL SetOutputPath(const char* path) {
  SystemPlatform platform;
  // No pointer to the path is kept: when the call returns, the text has been copied into the
  // shared block or was not sent.
  return callCamera(platform, [&](Platform& p) { return oculatra::setOutputPath(p, path); });
}

OCULATRA_API CameraStatus OCULATRA_CALL GetOutputPath(char* buffer, int32_t length) {
  SystemPlatform platform;
  // A length of 261 holds the longest path a client can set, 260 characters and the NUL; a smaller
  // buffer gets a cut text and still STATUS_OK.
  return callCamera(platform,
                    [&](Platform& p) { return oculatra::getOutputPath(p, buffer, length); });
}

OCULATRA_API CameraStatus OCULATRA_CALL SetComment(const char* comment) {
  SystemPlatform platform;
  return callCamera(platform, [&](Platform& p) { return oculatra::setComment(p, comment); });
}

}  // extern "C"
