/* A program linked as an MSVC user links it: against OculatraLib.lib, the
 * import library of the Windows kit. It asks the running host for the camera
 * state and the output directory. */
#include <OculatraLib.h>
#include <stdio.h>

int main(void) {
  char directory[260];
  const CameraStatus ping = PingCamera();
  const CameraStatus query = GetOutputPath(directory, (int32_t)sizeof directory);
  printf("PingCamera: %d\n", (int)ping);
  printf("GetOutputPath: %d %s\n", (int)query, query == STATUS_OK ? directory : "");
  return ping == STATUS_OK && query == STATUS_OK ? 0 : 1;
}
