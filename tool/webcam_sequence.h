#pragma once

#include <cstdint>
#include <string>

#include "tool_services.h"

namespace oculatra::tool {

// Takes `shots` pictures, one every `interval` seconds from start to start,
// and keeps the newest as "webcam.jpg" in the current directory.
void RunWebcamSequence(ToolServices& services, std::int32_t shots, std::int32_t interval);

// The local time of day of `calendarSeconds`, as "HH:MM:SS".
std::string TimeOfDayText(std::int64_t calendarSeconds);

}  // namespace oculatra::tool
