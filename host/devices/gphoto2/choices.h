// The step numbers of a camera's shutter speeds and apertures: its choices,
// read as numbers and put in order. Shutter step 0 is the longest time,
// aperture step 0 the widest (smallest f-number); choices that name no value
// ("bulb", "auto") are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exposure_program.h"  // shutterSeconds

namespace oculatra::gphoto2 {

// "f/5.6", "5.6", "F8" as the f-number.
std::optional<double> parseFNumber(const std::string& choice);

// The choices in step order: shutter speeds from the longest, apertures from
// the widest. Choices that do not parse are left out.
std::vector<std::string> shutterSteps(const std::vector<std::string>& choices);
std::vector<std::string> apertureSteps(const std::vector<std::string>& choices);

}  // namespace oculatra::gphoto2
