// The floor for the tool's start-up: a C++ program that does nothing, linked
// against the same libraries as OculatraTest.
#include <cstdio>
#include <string>

#include "OculatraLib.h"

int main(int argc, char**) {
  // Referenced, not called, so that the library is loaded as for the tool.
  CameraStatus (*volatile release)(int32_t, char*, int32_t) = ReleaseShutter;
  const std::string nothing(static_cast<std::size_t>(argc - 1), 'x');
  return release == nullptr ? 1 : static_cast<int>(nothing.size());
}
