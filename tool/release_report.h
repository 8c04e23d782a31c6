#pragma once

#include <string>

#include "OculatraLib.h"

namespace oculatra::tool {

// The line on standard error for a release that did not succeed.
std::string releaseFailureLine(CameraStatus status);

}  // namespace oculatra::tool
