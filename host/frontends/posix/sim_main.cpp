// OculatraSim on POSIX: the simulated camera behind the per-user socket and
// shared block of the library's POSIX backend.
#include <memory>

#include "posix_host.h"
#include "sim_startup.h"

using namespace oculatra;

namespace {

int runHost(const sim::SimOptions& options) {
  return host::runPosixHost("OculatraSim", options.host, [&](host::Log&) {
    return std::make_unique<sim::SimDevice>(options.camera, host::localTimeOfDay);
  });
}

}  // namespace

int main(int argc, char** argv) {
  return sim::startSimulatedHost(argc, argv, runHost);
}
