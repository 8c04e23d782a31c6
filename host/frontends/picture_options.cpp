/*
 * Recognises the command-line options about the camera and its pictures, and checks a value before
 * it changes the settings. A caller asks isPictureOption first and passes on only names it
 * accepts, because applyPictureOption treats whatever name it has not matched as the timeout. A
 * refused value leaves the settings as they were and puts the reason in `why`.
 */
#include "picture_options.h"

#include <cerrno>
#include <cstdlib>

#ifndef _WIN32
#include "posix_ipc.h"
#endif

namespace oculatra::host {

bool isPictureOption(const std::string& option) {
#ifndef _WIN32
  if (option == "--name" || option == "--on-saved" || option == "--on-saved-timeout") return true;
#endif
  return option == "--filename";
}

bool applyPictureOption(const std::string& option, const std::string& value, HostSettings& settings,
                        std::string& why) {
  if (option == "--filename") {
    std::string problem;
    std::optional<FileNamePattern> pattern = FileNamePattern::parse(value, problem);
    if (!pattern) {
      why = "--filename '" + value + "': " + problem;
      return false;
    }
    settings.filename = std::move(*pattern);
    return true;
  }
#ifndef _WIN32
  if (option == "--name") {
    if (!posix::isCameraName(value.c_str())) {
      why = "--name '" + value + "': a camera's name is 1 to " +
            std::to_string(posix::kCameraNameMax) +
            " of a-z, 0-9, _ and -, beginning with a letter or a digit";
      return false;
    }
    if (value == "camera") {
      why = "--name 'camera': that is the default camera's name (in pictures' names and in a rig)";
      return false;
    }
    settings.name = value;
    return true;
  }
#endif
  if (option == "--on-saved") {
    if (value.empty()) {
      why = "--on-saved needs a program";
      return false;
    }
    settings.onSaved = value;  // looked for when the host starts
    return true;
  }
  // strtol reports overflow only through errno, so errno is cleared first. It stops at the first
  // character it cannot use: "90s" gives 90 with `end` at the s, and is refused.
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || value.empty() || *end != '\0' || seconds < 1 || seconds > 86400) {
    why = "--on-saved-timeout takes seconds from 1 to 86400";
    return false;
  }
  settings.onSavedTimeout = std::chrono::seconds(seconds);
  return true;
}

}  // namespace oculatra::host
