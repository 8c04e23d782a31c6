/*
 * Works out the user's directories for pictures and host state from the environment, the password
 * database and the desktop's user-dirs.dirs file. Paths from the environment count only when
 * absolute; otherwise defaults under the home directory apply. The pictures path is looked up
 * first and its folders are then created, while the state path is only put together as a string.
 */
#include "user_pictures.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace oculatra::host {
namespace {

// The value of `KEY="..."` as xdg-user-dirs writes it: "$HOME/..." or an
// absolute path.
std::string xdgValue(const std::string& line, const std::string& key, const std::string& home) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, key.size(), key) != 0) return {};
  // Only blanks may stand between key and '=', so a longer name that merely begins with the key is
  // rejected by the next test.
  at = line.find_first_not_of(" \t", at + key.size());
  if (at == std::string::npos || line[at] != '=') return {};
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line[at] != '"') return {};
  const std::size_t end = line.find('"', at + 1);
  if (end == std::string::npos) return {};
  std::string value = line.substr(at + 1, end - at - 1);
  // With home /home/u, "$HOME/Pics" becomes /home/u/Pics; 5 is the length of "$HOME".
  if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
  if (value.empty() || value.front() != '/') return {};
  // "$HOME/" alone means the desktop has no pictures directory of its own.
  if (std::filesystem::path(value).lexically_normal() ==
      std::filesystem::path(home + "/").lexically_normal()) {
    return {};
  }
  return value;
}

std::string homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  const passwd* entry = getpwuid(geteuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

std::string userPicturesDir(const std::string& home, const std::string& configHome) {
  std::ifstream dirs(configHome + "/user-dirs.dirs");
  std::string found;
  for (std::string line; std::getline(dirs, line);) {
    if (std::string value = xdgValue(line, "XDG_PICTURES_DIR", home); !value.empty()) {
      // No break here: a later usable line replaces an earlier one, and an unusable one leaves it
      // in place.
      found = std::move(value);
    }
  }
  return found.empty() ? home + "/Pictures" : found;
}

std::string defaultHostPicturesDir(const std::string& camera, std::string& why) {
  const std::string home = homeDir();
  if (home.empty()) {
    why = "no home directory: give --output-dir";
    return {};
  }
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string configHome =
      config != nullptr && config[0] == '/' ? std::string(config) : home + "/.config";
  const std::string pictures = userPicturesDir(home, configHome);
  std::error_code error;
  // The error is not read here: if the parent is still missing, the mkdir below fails and supplies
  // the reason.
  std::filesystem::create_directories(pictures, error);
  std::vector<std::string> dirs{pictures + "/Oculatra"};
  // The parent comes first in the list because mkdir makes one level at a time.
  if (!camera.empty()) dirs.push_back(dirs.back() + "/" + camera);
  for (const std::string& dir : dirs) {
    // An existing folder is accepted and keeps the mode it has; 0700 applies only to one made
    // here.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot make " + dir + ": " + std::strerror(errno);
      return {};
    }
  }
  return dirs.back();
}

std::string hostStateDir(const std::string& camera) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string home = homeDir();
  const std::string base = state != nullptr && state[0] == '/' ? std::string(state) + "/oculatra"
                           : home.empty()                      ? std::string()
                                                               : home + "/.local/state/oculatra";
  // Camera "left" with no XDG_STATE_HOME and home /home/u gives
  // /home/u/.local/state/oculatra/cameras/left.
  return base.empty() || camera.empty() ? base : base + "/cameras/" + camera;
}

}  // namespace oculatra::host
