/*
 * OculatraCameras: the seven calls of OculatraLib for programs that drive
 * several cameras at once in one process (Linux; the Windows host serves one
 * camera). Each names its camera: the name its host was started with
 * (Oculatra --name NAME); NULL or "" is the default camera. A name that is no
 * camera's reaches nothing and gives STATUS_HOST_NOT_RUNNING. OCULATRA_CAMERA
 * is not read. Every other rule, status and limit is OculatraLib's: one call
 * at a time for each camera, across all threads and processes.
 */
#ifndef OCULATRA_CAMERAS_H
#define OCULATRA_CAMERAS_H

#include "OculatraLib.h"

#ifdef __cplusplus
extern "C" {
#endif

OCULATRA_API CameraStatus PingCameraOf(const char* camera);
OCULATRA_API CameraStatus ReleaseShutterOf(const char* camera, int32_t timeout, char* buffer,
                                           int32_t length);
OCULATRA_API CameraStatus SetZoomPositionOf(const char* camera, int32_t position);
OCULATRA_API CameraStatus SetShutterApertureOf(const char* camera, int32_t shutter,
                                               int32_t aperture);
OCULATRA_API CameraStatus SetOutputPathOf(const char* camera, const char* path);
OCULATRA_API CameraStatus GetOutputPathOf(const char* camera, char* buffer, int32_t length);
OCULATRA_API CameraStatus SetCommentOf(const char* camera, const char* comment);

#ifdef __cplusplus
}
#endif

#endif /* OCULATRA_CAMERAS_H */
