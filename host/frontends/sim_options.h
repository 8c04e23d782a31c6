// What the simulated host is told on its command line.
#pragma once

#include <optional>
#include <string>

#include "host_settings.h"
#include "sim_device.h"

namespace oculatra::sim {

struct SimOptions {
  SimCameraOptions camera;
  host::HostSettings host;
};

struct ParseResult {
  std::optional<SimOptions> options;  // empty when the command line is wrong
  std::string error;                  // why, when it is wrong
  bool help = false;
};

ParseResult parseSimOptions(int argc, const char* const* argv);
extern const char kSimUsage[];

}  // namespace oculatra::sim
