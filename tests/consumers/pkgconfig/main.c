/* A C program outside the tree, built with the flags pkg-config gives. */
#include <OculatraLib.h>
#include <stdio.h>

int main(void) {
  char buffer[16] = "untouched";
  const CameraStatus status = GetOutputPath(buffer, (int32_t)sizeof buffer);
  printf("GetOutputPath: %d %s\n", (int)status, buffer);
  return status == STATUS_HOST_NOT_RUNNING ? 0 : 1;
}
