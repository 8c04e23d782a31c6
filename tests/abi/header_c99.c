/* The public header as a C99 program sees it: every export declared, every
 * status named, linked against the library. */
#include "OculatraLib.h"

#include <stdio.h>

int main(void) {
  char buffer[260];
  /* Naming each constant is the check: one missing from the header stops the compilation. */
  const CameraStatus statuses[] = {
      STATUS_OK,          STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
      STATUS_CAMERA_BUSY, STATUS_FAILED,           STATUS_RELEASE_REFUSED,
      STATUS_BAD_PATH,    STATUS_COMMENT_TOO_LONG};
  /* Each pointer spells out a full signature, so a changed prototype is diagnosed at compile time,
     and taking the address makes the linker resolve the symbol. Nothing is called, so no host has
     to run. */
  CameraStatus (*const noArguments)(void) = PingCamera;
  CameraStatus (*const release)(int32_t, char*, int32_t) = ReleaseShutter;
  CameraStatus (*const zoom)(int32_t) = SetZoomPosition;
  CameraStatus (*const exposure)(int32_t, int32_t) = SetShutterAperture;
  CameraStatus (*const setPath)(const char*) = SetOutputPath;
  CameraStatus (*const getPath)(char*, int32_t) = GetOutputPath;
  CameraStatus (*const comment)(const char*) = SetComment;
  (void)buffer;
  (void)noArguments;
  (void)release;
  (void)zoom;
  (void)exposure;
  (void)setPath;
  (void)getPath;
  (void)comment;
  /* The count comes from the array, here 8. */
  printf("%d statuses\n", (int)(sizeof statuses / sizeof statuses[0]));
  return 0;
}
