#pragma once

#include <string>
#include <vector>

#include "tool_services.h"

namespace oculatra::tool {

// The whole run of OculatraTest on `args` (without the program's name):
// start-up, the options in command-line order, then the webcam sequence or
// the single release. Returns the exit status.
int RunOculatraTest(ToolServices& services, const std::vector<std::string>& args);

}  // namespace oculatra::tool
