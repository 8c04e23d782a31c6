/*
 * Turns the command line into a running host or an exit status: 0 after the help text, 2 for a
 * wrong command line, 1 for a chosen output directory that does not exist, otherwise what runHost
 * returns.
 */
#include "sim_startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "log_sink.h"

namespace oculatra::sim {

int startSimulatedHost(int argc, const char* const* argv, int (*runHost)(const SimOptions&)) {
  const ParseResult parsed = parseSimOptions(argc, argv);
  if (parsed.help) {
    std::fputs(kSimUsage, stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "OculatraSim: %s\n%s", parsed.error.c_str(), kSimUsage);
    return 2;
  }
  const SimOptions& options = *parsed.options;
  const std::string& dir = options.host.outputDir;
  std::error_code error;
  if (!dir.empty() && !std::filesystem::is_directory(dir, error)) {
    host::LogSink::startupError("OculatraSim", "output directory '" + dir + "' does not exist");
    return 1;
  }
  return runHost(options);
}

}  // namespace oculatra::sim
