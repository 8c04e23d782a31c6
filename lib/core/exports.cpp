// The library's C interface: each export runs its operation with the
// target's platform backend, which lives on the stack for this one call and
// holds the clients' lock for the whole of it. A call for a camera whose name
// is no camera's (OCULATRA_CAMERA) finds no host and touches nothing.
#include "OculatraLib.h"
#include "camera_operations.h"
#include "client_lock.h"
#include "system_platform.h"

using oculatra::SystemPlatform;

extern "C" {

OCULATRA_API CameraStatus OCULATRA_CALL PingCamera(void) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::pingCamera(platform);
}

OCULATRA_API CameraStatus OCULATRA_CALL ReleaseShutter(int32_t timeout, char* buffer,
                                                       int32_t length) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::releaseShutter(platform, timeout, buffer, length);
}

OCULATRA_API CameraStatus OCULATRA_CALL SetZoomPosition(int32_t position) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::setZoomPosition(platform, position);
}

OCULATRA_API CameraStatus OCULATRA_CALL SetShutterAperture(int32_t shutter, int32_t aperture) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::setShutterAperture(platform, shutter, aperture);
}

OCULATRA_API CameraStatus OCULATRA_CALL SetOutputPath(const char* path) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::setOutputPath(platform, path);
}

OCULATRA_API CameraStatus OCULATRA_CALL GetOutputPath(char* buffer, int32_t length) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::getOutputPath(platform, buffer, length);
}

OCULATRA_API CameraStatus OCULATRA_CALL SetComment(const char* comment) {
  SystemPlatform platform;
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  oculatra::awaitClientLock(platform);
  return oculatra::setComment(platform, comment);
}

}  // extern "C"
