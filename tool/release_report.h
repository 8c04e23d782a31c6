#pragma once

#include <string>

#include "OculatraLib.h"

namespace oculatra::tool {

// The line on standard error for a release that did not succeed.
std::string releaseFailureLine(CameraStatus status);

enum class Setting { Zoom, Shutter, Aperture, Comment, OutputDirectory };

// The line on standard error for a setting that did not succeed (reading
// the output directory counts as setting it).
std::string settingFailureLine(Setting setting, CameraStatus status);

}  // namespace oculatra::tool
