#include "sim_startup.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace oculatra::sim {
namespace {

namespace fs = std::filesystem;

// A new directory of our own under the system's temporary directory.
std::string freshOutputDir() {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = temp / ("oculatra-pictures-" + std::to_string(random()));
    if (fs::create_directory(dir, error)) {
      fs::permissions(dir, fs::perms::owner_all, error);
      return dir.string();
    }
  }
  return {};
}

int fail(const std::string& message) {
  std::fprintf(stderr, "OculatraSim: %s\n", message.c_str());
  return 1;
}

}  // namespace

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
  SimOptions options = *parsed.options;
  if (options.outputDir.empty()) {
    options.outputDir = freshOutputDir();
    if (options.outputDir.empty()) return fail("cannot create an output directory");
  } else {
    std::error_code error;
    if (!fs::is_directory(options.outputDir, error)) {
      return fail("output directory '" + options.outputDir + "' does not exist");
    }
  }
  return runHost(options);
}

}  // namespace oculatra::sim
