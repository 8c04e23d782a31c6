/*
 * OculatraLib: control a camera through the running Oculatra application.
 *
 * Every function is one synchronous command to Oculatra. It first asks
 * Oculatra for the camera state (the same exchange as PingCamera), then sends
 * at most one command of its own, and returns a CameraStatus. The library
 * keeps nothing between calls and needs no set-up.
 *
 * All seven share one command block with Oculatra: make one call at a time
 * across all threads and processes (for ReleaseShutter, its whole wait).
 *
 * Strings are NUL-terminated 8-bit texts, passed byte for byte; lengths are
 * in bytes without the NUL. Buffers belong to the caller; a text result is
 * written into one only when the call returns STATUS_OK.
 *
 * Calling convention: __cdecl on 32-bit Windows, the platform's C convention
 * elsewhere; exported under the undecorated names below.
 */
#ifndef OCULATRA_LIB_H
#define OCULATRA_LIB_H

#include <stdint.h>

#if defined(_WIN32)
#define OCULATRA_CALL __cdecl
#if defined(OCULATRA_BUILDING_LIBRARY)
#define OCULATRA_API __declspec(dllexport)
#else
#define OCULATRA_API __declspec(dllimport)
#endif
#else
#define OCULATRA_CALL
#define OCULATRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every function: a signed 32-bit integer. 6 and 7 are unused. */
typedef int32_t CameraStatus;

enum CameraStatusValue {
  STATUS_OK = 0,                   /* carried out; from PingCamera: camera ready */
  STATUS_HOST_NOT_RUNNING = 1,     /* Oculatra gave no usable answer */
  STATUS_CAMERA_NOT_CONNECTED = 2, /* Oculatra runs, no camera connected */
  STATUS_CAMERA_BUSY = 3,          /* camera connected but busy */
  STATUS_FAILED = 4,               /* the operation was not carried out */
  STATUS_RELEASE_REFUSED = 5,      /* Oculatra started no capture */
  STATUS_BAD_PATH = 8,             /* output directory too long or refused */
  STATUS_COMMENT_TOO_LONG = 9      /* comment longer than 255 bytes */
};

/* Is Oculatra running, and is a camera connected, ready or busy?
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED or
 * STATUS_CAMERA_BUSY. */
OCULATRA_API CameraStatus OCULATRA_CALL PingCamera(void);

/* Takes a picture and waits up to `timeout` seconds (outside 0..60: 60) until
 * Oculatra has saved it; copies the saved path (empty: kept on the camera's
 * card only) into `buffer`, cut to `length` - 1 bytes and NUL-terminated.
 * A null `buffer` or a `length` <= 0 only skips the copy.
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
 * STATUS_CAMERA_BUSY, STATUS_FAILED (not saved in time) or
 * STATUS_RELEASE_REFUSED. */
OCULATRA_API CameraStatus OCULATRA_CALL ReleaseShutter(int32_t timeout, char* buffer,
                                                       int32_t length);

/* Moves the zoom lens to `position` (0 = wide angle), passed on unchanged.
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
 * STATUS_CAMERA_BUSY or STATUS_FAILED. */
OCULATRA_API CameraStatus OCULATRA_CALL SetZoomPosition(int32_t position);

/* Sets the shutter speed when `shutter` >= 0 (0 = longest), otherwise the
 * aperture when `aperture` >= 0 (0 = widest): one value per call.
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
 * STATUS_CAMERA_BUSY or STATUS_FAILED (also when both are negative). */
OCULATRA_API CameraStatus OCULATRA_CALL SetShutterAperture(int32_t shutter, int32_t aperture);

/* Sets the directory into which Oculatra saves pictures (at most 260 bytes).
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY or
 * STATUS_BAD_PATH (too long, refused by Oculatra, or a null `path`). */
OCULATRA_API CameraStatus OCULATRA_CALL SetOutputPath(const char* path);

/* Copies Oculatra's output directory into `buffer`, cut to `length` - 1 bytes
 * and NUL-terminated; a null `buffer` or a `length` <= 0 only skips the copy.
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING or STATUS_FAILED. */
OCULATRA_API CameraStatus OCULATRA_CALL GetOutputPath(char* buffer, int32_t length);

/* Sets the comment that Oculatra adds to pictures (at most 255 bytes).
 * Returns STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY,
 * STATUS_FAILED (refused by Oculatra, or a null `comment`) or
 * STATUS_COMMENT_TOO_LONG. */
OCULATRA_API CameraStatus OCULATRA_CALL SetComment(const char* comment);

#ifdef __cplusplus
}
#endif

#endif /* OCULATRA_LIB_H */
