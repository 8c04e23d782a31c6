// A program outside the tree, built against the installed package.
#include <OculatraLib.h>

#include <cstdio>

int main() {
  const CameraStatus status = PingCamera();
  std::printf("PingCamera: %d\n", static_cast<int>(status));
  return status == STATUS_HOST_NOT_RUNNING ? 0 : 1;
}
