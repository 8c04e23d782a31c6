// The options every host takes for its camera and its pictures: --filename
// PATTERN, and on POSIX --name NAME, --on-saved PROGRAM and --on-saved-timeout
// S. Each takes a value.
#pragma once

#include <string>

#include "host_settings.h"

namespace oculatra::host {

bool isPictureOption(const std::string& option);
// Applies one to `settings`; false, with a message naming the option, for a
// value that is not usable.
bool applyPictureOption(const std::string& option, const std::string& value, HostSettings& settings,
                        std::string& why);

}  // namespace oculatra::host
