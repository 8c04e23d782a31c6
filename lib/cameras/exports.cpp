// OculatraCameras' C interface: the seven calls, each as OculatraLib's
// exports make it, for the camera the caller names.
#include "OculatraCameras.h"
#include "camera_call.h"
#include "camera_operations.h"

using oculatra::callCamera;
using oculatra::Platform;
using oculatra::SystemPlatform;

extern "C" {

// A name that is no camera's returns from callCamera() before the clients' lock is waited for, so
// the call ends at once and no shared block is opened.
OCULATRA_API CameraStatus PingCameraOf(const char* camera) {
  SystemPlatform platform(camera);
  return callCamera(platform, [](Platform& p) { return oculatra::pingCamera(p); });
}

OCULATRA_API CameraStatus ReleaseShutterOf(const char* camera, int32_t timeout, char* buffer,
                                           int32_t length) {
  // Outlives the channel that the operation opens, so the clients' lock is still held while the
  // block is unmapped and closed.
  SystemPlatform platform(camera);
  // Waiting for the clients' lock is not counted in timeout: with a timeout of 10, the call may
  // first wait about 65 seconds for another client.
  return callCamera(
      platform, [&](Platform& p) { return oculatra::releaseShutter(p, timeout, buffer, length); });
}

OCULATRA_API CameraStatus SetZoomPositionOf(const char* camera, int32_t position) {
  SystemPlatform platform(camera);
  return callCamera(platform, [&](Platform& p) { return oculatra::setZoomPosition(p, position); });
}

OCULATRA_API CameraStatus SetShutterApertureOf(const char* camera, int32_t shutter,
                                               int32_t aperture) {
  SystemPlatform platform(camera);
  return callCamera(
      platform, [&](Platform& p) { return oculatra::setShutterAperture(p, shutter, aperture); });
}

OCULATRA_API CameraStatus SetOutputPathOf(const char* camera, const char* path) {
  SystemPlatform platform(camera);
  return callCamera(platform, [&](Platform& p) { return oculatra::setOutputPath(p, path); });
}

OCULATRA_API CameraStatus GetOutputPathOf(const char* camera, char* buffer, int32_t length) {
  SystemPlatform platform(camera);
  // The buffer is written only after the host has answered REPLY_DONE; on a failure the caller's
  // bytes stay as they were.
  return callCamera(platform,
                    [&](Platform& p) { return oculatra::getOutputPath(p, buffer, length); });
}

OCULATRA_API CameraStatus SetCommentOf(const char* camera, const char* comment) {
  SystemPlatform platform(camera);
  return callCamera(platform, [&](Platform& p) { return oculatra::setComment(p, comment); });
}

}  // extern "C"
