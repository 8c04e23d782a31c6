/*
 * Carries out the command line from left to right, then takes the pictures. Camera settings and
 * queries reach the camera as soon as their option is met, while shot count, interval and mode are
 * only collected in RunSettings. The first bad option or refused setting ends the walk, and
 * settings already made stay in force. After a full walk either the webcam sequence runs, or the
 * shutter is released once, or nothing more happens. The result is 1 when initialization or a
 * setting fails and 0 otherwise, even after the usage text or a failed release.
 */
#include "command_line.h"

#include <cstdint>
#include <optional>

#include "release_report.h"
#include "webcam_sequence.h"

namespace oculatra::tool {
namespace {

constexpr std::int32_t kDirectoryBufferSize = 260;
constexpr std::int32_t kReleaseBufferSize = 260;
constexpr std::int32_t kReleaseTimeoutSeconds = 60;

// clang-format off
const char* const kUsageLines[] = {
    "Usage: OculatraTest [-w [<shots>] [-i <interval>]] [-z <zoom>] [-a <aperture>] [-s <shutter>]",
    "\t-w <shots>      run camera as a webcam for <shots> shots",
    "\t                images are saved as webcam.jpg in the current directory",
    "\t-i <interval>   specify the number of seconds between shots when used as a webcam",
    "\t-z <zoom>       zoom the lens, 0 = wide angle",
    "\t-a <aperture>   set the aperture, 0 = widest aperture",
    "\t-s <shutter>    set the shutter speed, 0 = longest shutter speed",
    "\t-c <comment>    set comment to be added to images (max 255 chars)",
    "\t-o <directory>  set the output directory",
    "\t-q              query output directory",
    "\t-n              don't release shutter",
};
// clang-format on

bool startsWithDigit(const std::string& text) {
  // Only the first character counts: "3x" passes, while "-5" and an empty text do not.
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

// The leading digits as a number; digits past the range of a signed 32-bit
// integer give its largest value.
std::int32_t leadingNumber(const std::string& text) {
  // 64 bits leave room for one more digit before the check: the largest value kept, 2147483647,
  // becomes at most 21474836479. "12ab" gives 12.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<std::int32_t>(value);
}

struct RunSettings {
  std::int32_t shots = 10;
  std::int32_t interval = 30;
  bool webcamMode = false;
  bool releaseAtEnd = true;
};

// Next goes on to the following option, Usage asks for the help text, and Failed means that the
// error line has already been printed.
enum class Step { Next, Usage, Failed };

// Walks the arguments with one shared index. Taking a value moves the index onto it, so the loop's
// own increment then steps to the next option. The services and arguments are held by reference
// and must outlive the walk.
class OptionWalk {
 public:
  OptionWalk(ToolServices& services, const std::vector<std::string>& args)
      : services_(services), args_(args) {}

  // Carries out the options one by one; stops at the first that fails.
  Step run(RunSettings& settings) {
    for (index_ = 0; index_ < args_.size(); ++index_) {
      const Step step = apply(args_[index_], settings);
      if (step != Step::Next) return step;
    }
    return Step::Next;
  }

 private:
  std::optional<std::string> value() {
    if (index_ + 1 >= args_.size()) return std::nullopt;
    // The text is taken as it stands, even if it looks like an option: "-c -n" sets the comment
    // "-n".
    return args_[++index_];
  }
  std::optional<std::int32_t> number() {
    const std::optional<std::string> text = value();
    // A missing value and one without a leading digit both give nothing, which apply turns into
    // the usage text. Negative numbers are refused this way.
    if (!text || !startsWithDigit(*text)) return std::nullopt;
    return leadingNumber(*text);
  }
  Step check(CameraStatus status, Setting setting) {
    if (status == STATUS_OK) return Step::Next;
    services_.console.errLine(settingFailureLine(setting, status));
    return Step::Failed;
  }

  Step apply(const std::string& option, RunSettings& settings) {
    Camera& camera = services_.camera;
    if (option == "-w") {
      settings.webcamMode = true;
      // The count is optional, so the next argument is looked at before it is taken. In "-w -i 5"
      // the count stays 10 and "-i" is left for the next round.
      if (index_ + 1 < args_.size() && startsWithDigit(args_[index_ + 1])) {
        settings.shots = leadingNumber(args_[++index_]);
      }
      return Step::Next;
    }
    if (option == "-n") {
      settings.releaseAtEnd = false;
      return Step::Next;
    }
    if (option == "-q") {
      char directory[kDirectoryBufferSize];
      const CameraStatus status = camera.getOutputPath(directory, kDirectoryBufferSize);
      // The buffer is read only on success; a failure is reported by check below.
      if (status == STATUS_OK)
        services_.console.outLine(std::string("Output directory: ") + directory);
      return check(status, Setting::OutputDirectory);
    }
    if (option == "-c" || option == "-o") {
      const std::optional<std::string> text = value();
      if (!text) return Step::Usage;
      return option == "-c" ? check(camera.setComment(text->c_str()), Setting::Comment)
                            : check(camera.setOutputPath(text->c_str()), Setting::OutputDirectory);
    }
    if (option == "-i" || option == "-z" || option == "-a" || option == "-s") {
      const std::optional<std::int32_t> n = number();
      if (!n) return Step::Usage;
      if (option == "-i") {
        settings.interval = *n;
        return Step::Next;
      }
      if (option == "-z") return check(camera.setZoomPosition(*n), Setting::Zoom);
      // The camera call takes shutter and aperture together. The one that the option does not name
      // is passed as -1, which number() can never produce.
      if (option == "-a") return check(camera.setShutterAperture(-1, *n), Setting::Aperture);
      return check(camera.setShutterAperture(*n, -1), Setting::Shutter);
    }
    // Neither an option nor the value of one.
    return Step::Usage;
  }

  ToolServices& services_;
  const std::vector<std::string>& args_;
  std::size_t index_ = 0;
};

// A failure is printed but not returned, so the exit code stays 0.
void releaseOnce(ToolServices& services) {
  char path[kReleaseBufferSize];
  const CameraStatus status =
      services.camera.releaseShutter(kReleaseTimeoutSeconds, path, kReleaseBufferSize);
  // The status is tested first because path is uninitialized and may be read only after a success.
  // An empty path then means that no file name came back.
  if (status != STATUS_OK) {
    services.console.errLine(releaseFailureLine(status));
  } else if (path[0] == '\0') {
    services.console.outLine("Success, image saved on CF card?");
  } else {
    services.console.outLine(std::string("Success, image saved as: ") + path);
  }
}

}  // namespace

int RunOculatraTest(ToolServices& services, const std::vector<std::string>& args) {
  if (!services.framework.initialize()) {
    services.console.errLine("Fatal Error: MFC initialization failed");
    return 1;
  }
  RunSettings settings;
  // Options before a bad one have already taken effect: "-z 3 -x" sets the zoom and then prints
  // the usage text.
  switch (OptionWalk(services, args).run(settings)) {
    case Step::Failed:
      return 1;
    case Step::Usage:
      for (const char* line : kUsageLines) services.console.errLine(line);
      return 0;
    case Step::Next:
      break;
  }
  // Webcam mode is tested first, so "-w 5 -n" still takes its five shots; -n only holds back the
  // single release.
  if (settings.webcamMode) {
    RunWebcamSequence(services, settings.shots, settings.interval);
  } else if (settings.releaseAtEnd) {
    releaseOnce(services);
  }
  return 0;
}

}  // namespace oculatra::tool
