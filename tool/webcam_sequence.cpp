/*
 * Runs the webcam loop through the services: release, rename the picture, sleep until the next
 * start. A failed release or rename prints its line and ends the run.
 */
#include "webcam_sequence.h"

#include <algorithm>
#include <ctime>

#include "release_report.h"

namespace oculatra::tool {
namespace {

constexpr std::int32_t kReleaseTimeoutSeconds = 60;
constexpr std::int32_t kPathBufferSize = 1024;
constexpr char kWebcamName[] = "webcam.jpg";
constexpr std::uint64_t kMsPerSecond = 1000;

std::string stamped(Clock& clock, const std::string& text) {
  return TimeOfDayText(clock.calendarSeconds()) + text;
}

// Sleeps the whole wait, also where it is too long for one call.
void sleepSeconds(Clock& clock, std::int64_t seconds) {
  // Widened before multiplying: 5,000,000 s are 5,000,000,000 ms, too many for 32 bits. Only
  // positive waits reach this.
  std::uint64_t left = static_cast<std::uint64_t>(seconds) * kMsPerSecond;
  while (left > 0) {
    // One below the 32-bit maximum, which Windows' Sleep takes as forever. 5,000,000,000 ms become
    // 4,294,967,294 and then 705,032,706.
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0xFFFFFFFEu));
    clock.sleepMs(chunk);
    left -= chunk;
  }
}

// Gives the picture the webcam name; false when the removal or the move failed.
bool renameToWebcam(Framework& framework, Console& console, Clock& clock, const char* path) {
  try {
    // The move needs a free name: on Windows it fails when the target exists.
    if (framework.fileExists(kWebcamName)) framework.removeFile(kWebcamName);
    framework.moveFile(path, kWebcamName);
    console.outLine(stamped(clock, ": Image renamed 'webcam.jpg'"));
    return true;
  } catch (const FileException&) {
    console.errLine("Error renaming file");
    return false;
  }
}

}  // namespace

std::string TimeOfDayText(std::int64_t calendarSeconds) {
  const std::time_t time = static_cast<std::time_t>(calendarSeconds);
  const std::tm* local = std::localtime(&time);
  char text[256] = "";
  // A time that cannot be converted gives an empty text.
  if (local != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

void RunWebcamSequence(ToolServices& services, std::int32_t shots, std::int32_t interval) {
  Console& console = services.console;
  Clock& clock = services.clock;
  console.outLine("Starting webcam sequence of " + std::to_string(shots) + " shots with " +
                  std::to_string(interval) + " secs between shots");
  clock.loadTimeZone();

  char path[kPathBufferSize];
  bool stop = false;
  for (std::int32_t shot = 0; shot < shots && !stop;) {
    ++shot;
    console.outLine(stamped(clock, ": Taking shot number: " + std::to_string(shot)));
    // Taken before the release, so its duration counts: with interval 10 and a release of 4 s, 6 s
    // of sleep remain.
    const std::int64_t deadline = clock.calendarSeconds() + interval;
    const CameraStatus status =
        services.camera.releaseShutter(kReleaseTimeoutSeconds, path, kPathBufferSize);
    if (status != STATUS_OK) {
      console.errLine(releaseFailureLine(status));
      stop = true;
      continue;
    }
    if (path[0] != '\0') {
      console.outLine(stamped(clock, std::string(": Image saved as: ") + path));
      stop = !renameToWebcam(services.framework, console, clock, path);
    } else {
      console.outLine(stamped(clock, ": Image saved to CF card only?"));
    }
    const std::int64_t now = clock.calendarSeconds();
    // No sleep follows the last shot, and a shot that overran its interval is followed at once by
    // the next.
    if (!stop && now < deadline && shot < shots) {
      console.outLine(stamped(
          clock, ": Sleeping for " + std::to_string(deadline - now) + " secs before next shot"));
      sleepSeconds(clock, deadline - now);
    }
  }
}

}  // namespace oculatra::tool
