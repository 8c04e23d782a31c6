/*
 * Settles everything that can end the program before a front end runs, with status 0 after help, 2
 * for a wrong command line and 1 for a missing output directory, and manages the pictures
 * directory for the front end's lifetime.
 */
#include "sim_startup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "new_files.h"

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
  std::error_code error;
  if (!options.outputDir.empty() && !std::filesystem::is_directory(options.outputDir, error)) {
    std::fprintf(stderr, "OculatraSim: output directory '%s' does not exist\n",
                 options.outputDir.c_str());
    return 1;
  }
  return runHost(options);
}

PicturesDirectory::PicturesDirectory(const std::string& chosen) : path_(chosen) {
  // A chosen directory leaves `made_` false, so the destructor never removes it, even when it is
  // empty.
  if (!path_.empty()) return;
  path_ = makePrivateTempDirectory("oculatra-pictures-");
  made_ = !path_.empty();
}

PicturesDirectory::~PicturesDirectory() {
  // remove() takes a directory away only when it is empty.
  std::error_code ignored;
  if (made_) std::filesystem::remove(path_, ignored);
}

}  // namespace oculatra::sim
