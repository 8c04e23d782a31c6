// Oculatra for Linux: the host that drives a real camera through libgphoto2,
// behind the per-user socket and shared block of the library's POSIX backend.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "camera_worker.h"
#include "gphoto2_device.h"
#include "hotplug.h"
#include "log_sink.h"
#include "picture_options.h"
#include "posix_host.h"
#include "user_pictures.h"

using namespace oculatra;

namespace {

// Plain text that nothing checks against the parser: the 1 to 60 of --live-view-fps, for one, has
// to be changed together with its numberIn() call in main().
const char kUsage[] =
    "Usage: Oculatra [options]\n"
    "  --name NAME            this camera's name, for a machine with several (1-32 of a-z 0-9\n"
    "                         _ -); clients reach it with OCULATRA_CAMERA=NAME\n"
    "  --model NAME           the camera model, as libgphoto2 names it (default: the first found)\n"
    "  --port PORT            its port, e.g. usb:001,004 (default: wherever the camera is)\n"
    "  --serial SERIAL        only the camera with this serial number, wherever it is plugged\n"
    "  --list-cameras         write each camera detected (model, port, serial) and exit\n"
    "  --output-dir DIR       where pictures go (default: Oculatra in the user's pictures\n"
    "                         directory, Oculatra/NAME for a named camera)\n"
    "  --filename PATTERN     a picture's name in it, without the extension (default:\n"
    "                         IMG_%n); see below\n"
    "  --on-saved PROGRAM     run PROGRAM after each shot is saved, with its paths as\n"
    "                         arguments\n"
    "  --on-saved-timeout S   seconds a run may take before it is ended (default: 300)\n"
    "  --keep-on-card         keep pictures on the camera's card: saved with an empty path\n"
    "  --capture-timeout S    seconds a capture may take before the camera counts as hung\n"
    "                         (default: 60)\n"
    "  --live-view-fps N      live-view frames a second at most, 1 to 60 (default: 30)\n"
    "  --verbose              log every command and camera event too (debug lines)\n"
    "  --help, -h             write this text and exit\n"
    "  PATTERN: %n the shot number (0001), %Y %m %d %H %M %S the time of the capture,\n"
    "           %f the camera's file name, %c the camera's name (camera without --name),\n"
    "           %% a %; a / makes folders\n";

// A whole number from `minimum` to `maximum`, or nothing.
std::optional<long> numberIn(const std::string& text, long minimum, long maximum) {
  // strtol() leaves `end` at the first character that is not part of the number, so "60s" is
  // refused for its "s". Empty text needs its own test, because `end` would then point at the
  // closing zero just as after a full match. errno, cleared first, tells of a number that does not
  // fit a long.
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || text.empty() || *end != '\0' || value < minimum || value > maximum) {
    return std::nullopt;
  }
  return value;
}

// Gives the exit status for a wrong command line, 2, where main() returns 1 for an output
// directory it cannot use. The usage text goes through %s because it holds percent signs of its
// own, such as %n, which would be read as conversions.
int usageError(const std::string& message) {
  std::fprintf(stderr, "Oculatra: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

// Fills three settings objects from the command line, settles the output directory, and then stays
// in runPosixHost() until the host stops. --help and --list-cameras act as soon as they are met,
// so what follows them is never looked at, not even for errors.
int main(int argc, char** argv) {
  gphoto2::DeviceOptions device;
  gphoto2::CameraSelection selection;
  host::HostSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option == "--list-cameras") return gphoto2::listCameras(stdout);
    if (option == "--keep-on-card") {
      device.keepOnCard = true;
      continue;
    }
    if (option == "--verbose") {
      settings.verbose = true;
      continue;
    }
    // Tested before the value is looked for, so that a mistyped option at the end of the line is
    // called unknown, not short of a value.
    if (option != "--model" && option != "--port" && option != "--serial" &&
        option != "--output-dir" && option != "--capture-timeout" && option != "--live-view-fps" &&
        !host::isPictureOption(option)) {
      return usageError("unknown option '" + option + "'");
    }
    // An empty value counts as a missing one. This keeps an empty outputDir free to mean "not
    // given" further down.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      return usageError("option " + option + " needs a value");
    }
    const std::string value = argv[++i];
    if (option == "--model") selection.model = value;
    if (option == "--port") selection.port = value;
    if (option == "--serial") selection.serial = value;
    if (option == "--output-dir") settings.outputDir = value;
    std::string why;
    if (host::isPictureOption(option) && !host::applyPictureOption(option, value, settings, why)) {
      return usageError(why);
    }
    if (option == "--capture-timeout") {
      const std::optional<long> seconds = numberIn(value, 1, 3600);
      if (!seconds) return usageError("--capture-timeout takes seconds from 1 to 3600");
      device.captureTimeout = std::chrono::seconds(*seconds);
    }
    if (option == "--live-view-fps") {
      const std::optional<long> fps = numberIn(value, 1, 60);
      if (!fps) return usageError("--live-view-fps takes frames a second from 1 to 60");
      device.liveViewFps = static_cast<int>(*fps);
    }
  }
  std::error_code error;
  // With `error` passed, is_directory() answers false where it would otherwise throw, so a path
  // that cannot be examined is reported here too. A directory the user names is not created.
  if (!settings.outputDir.empty() && !std::filesystem::is_directory(settings.outputDir, error)) {
    host::LogSink::startupError("Oculatra",
                                "output directory '" + settings.outputDir + "' does not exist");
    return 1;
  }
  // Waits until the whole command line is read, because the default depends on the camera's name.
  if (settings.outputDir.empty()) {
    std::string why;
    settings.outputDir = host::defaultHostPicturesDir(settings.name, why);
    if (settings.outputDir.empty()) {
      host::LogSink::startupError("Oculatra", why);
      return 1;
    }
  }
  device.stateDir = host::hostStateDir(settings.name);
  // runPosixHost() calls this factory once it holds the camera's lock and listens on its sockets,
  // so a second host for the same camera fails before it gets to the device. The references
  // captured stay good because main() does not return before runPosixHost() does.
  return host::runPosixHost("Oculatra", settings, [&](host::Log& log) {
    std::string why;
    std::unique_ptr<gphoto2::Hotplug> hotplug = gphoto2::watchUsbDevices(why);
    // Not fatal: the device is then made with a null `hotplug`.
    if (!hotplug) log.warning(why + ": cameras are found by a rescan alone");
    return std::make_unique<gphoto2::Gphoto2Device>(
        device, [selection](int fd) { gphoto2::runCameraWorker(fd, selection); }, log,
        std::move(hotplug));
  });
}
