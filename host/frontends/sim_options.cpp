/*
 * Turns the simulator's command line into camera and host settings, or into an error text or a
 * help request. The parser walks the arguments once, first deciding whether an option is known and
 * takes a value, then checking that value and storing it in a local SimOptions. Small helpers
 * convert numbers, command names and replies, and leave their output untouched on failure. The
 * settings reach the result only after the last argument has passed, so a caller cannot pick up a
 * half-parsed set.
 */
#include "sim_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "command_block.h"
#include "picture_options.h"

namespace oculatra::sim {

// The PATTERN lines contain % sequences, so this text must be printed as data and not passed as a
// printf format. The defaults it names are only text: the parser leaves an option that was not
// given at the value SimOptions starts with, and both have to be changed together.
const char kSimUsage[] =
    "Usage: OculatraSim [options]\n"
    "  --camera ready|busy|disconnected  camera state (default: ready)\n"
    "  --save-delay MS                   milliseconds from release to saved (default: 200)\n"
    "  --card-only                       keep pictures on the card: saved with an empty path\n"
    "  --no-live-view                    a camera without live view\n"
    "  --battery PERCENT                 its battery at the start (default: 100); each\n"
    "                                    shot takes a tenth of a percent\n"
    "  --card-size MB                    its card's size (default: 32768)\n"
#ifndef _WIN32
    "  --name NAME                       this camera's name, for a machine with several\n"
    "                                    (1-32 of a-z 0-9 _ -); clients reach it with\n"
    "                                    OCULATRA_CAMERA=NAME\n"
#endif
    "  --output-dir DIR                  where pictures go (default: a new directory)\n"
    "  --filename PATTERN                a picture's name in it, without the extension\n"
    "                                    (default: IMG_%n); see below\n"
#ifndef _WIN32
    "  --on-saved PROGRAM                run PROGRAM after each shot is saved, with its\n"
    "                                    paths as arguments\n"
    "  --on-saved-timeout S              seconds a run may take before it is ended\n"
    "                                    (default: 300)\n"
#endif
    "  --reply COMMAND=REPLY             answer COMMAND with REPLY instead of handling it\n"
    "  --ping-reply REPLY                the same as --reply ping=REPLY\n"
    "  --end-reply REPLY                 write REPLY instead of REPLY_SAVED when a capture ends\n"
    "  --stop-after N                    quit without answering the command after the first N\n"
    "  --hang-after N                    stop answering after the first N commands\n"
    "  --verbose                         log every command too (debug lines)\n"
    "  --help, -h                        write this text and exit\n"
    "  COMMAND: ping release zoom shutter aperture set-output-path get-output-path comment,\n"
    "           or its code 1-8; REPLY: a number\n"
    "  PATTERN: %n the shot number (0001), %Y %m %d %H %M %S the time of the capture,\n"
    "           %f the camera's file name, %c the camera's name (camera without --name),\n"
    "           %% a %; a / makes folders\n";

namespace {

// Accepts a decimal number that fills the whole text and lies within both bounds, which are
// included. Empty text is refused first, since strtol would report it as 0 without an error.
bool parseLong(const char* text, long minimum, long maximum, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // For "5x" the conversion stops at the x, so *end is not the terminator and the text is refused.
  if (errno != 0 || *end != '\0' || value < minimum || value > maximum) return false;
  out = value;
  return true;
}

bool parseCommand(const std::string& text, std::int32_t& out) {
  static const char* const names[] = {
      "ping",   "release", "zoom", "shutter", "aperture", "set-output-path", "get-output-path",
      "comment"};
  for (int i = 0; i < 8; ++i) {
    if (text == names[i]) {
      // The position in names gives the code, so the list must keep the order of the command
      // codes: "zoom" at index 2 becomes CMD_PING + 2.
      out = CMD_PING + i;
      return true;
    }
  }
  long code = 0;
  // Text that is no known name may still be the numeric code, within the range of defined
  // commands.
  if (!parseLong(text.c_str(), CMD_PING, CMD_SET_COMMENT, code)) return false;
  out = static_cast<std::int32_t>(code);
  return true;
}

bool parseReply(const char* text, std::int32_t& out) {
  long code = 0;
  // Where long has 32 bits the bounds exclude nothing, and a number that is too large is caught
  // through errno instead.
  if (!parseLong(text, INT32_MIN, INT32_MAX, code)) return false;
  out = static_cast<std::int32_t>(code);
  return true;
}

}  // namespace

ParseResult parseSimOptions(int argc, const char* const* argv) {
  ParseResult result;
  SimOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // The next argument is taken as the value even if it looks like an option: "--output-dir
    // --verbose" names a directory called --verbose.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Returns a copy of result whose options are still empty, which is how the caller recognises a
    // wrong command line.
    auto fail = [&](const std::string& why) {
      result.error = why;
      return result;
    };
    // Each option listed here needs a branch below; without one, it and its value would be skipped
    // silently.
    static const char* const withValue[] = {
        "--camera",    "--save-delay", "--output-dir", "--reply",   "--ping-reply",
        "--end-reply", "--stop-after", "--hang-after", "--battery", "--card-size"};
    const bool takesValue =
        std::find(std::begin(withValue), std::end(withValue), option) != std::end(withValue) ||
        host::isPictureOption(option);
    if (!takesValue && option != "--card-only" && option != "--no-live-view" &&
        option != "--verbose" && option != "--help" && option != "-h") {
      return fail("unknown option '" + option + "'");
    }
    if (takesValue && value == nullptr) return fail("option " + option + " needs a value");
    long number = 0;
    if (option == "--help" || option == "-h") {
      // Help ends the parsing at once, so arguments after it are not checked, while a mistake
      // before it is still reported as an error.
      result.help = true;
      return result;
    } else if (option == "--card-only") {
      options.camera.cardOnly = true;
      // Options without a value use continue to get past the ++i at the end of the loop, which
      // would otherwise swallow the next argument.
      continue;
    } else if (option == "--no-live-view") {
      options.camera.liveView = false;
      continue;
    } else if (option == "--verbose") {
      options.host.verbose = true;
      continue;
    } else if (option == "--camera") {
      const std::string state = value;
      if (state == "ready") {
        options.camera.state = CameraState::Ready;
      } else if (state == "busy") {
        options.camera.state = CameraState::Busy;
      } else if (state == "disconnected") {
        options.camera.state = CameraState::NotConnected;
      } else {
        return fail("--camera takes ready, busy or disconnected, not '" + state + "'");
      }
    } else if (option == "--save-delay") {
      if (!parseLong(value, 0, 3600 * 1000, number)) {
        return fail("--save-delay takes milliseconds from 0 to 3600000");
      }
      options.camera.saveDelayMs = static_cast<int>(number);
    } else if (option == "--battery") {
      if (!parseLong(value, 0, 100, number)) return fail("--battery takes a percent from 0 to 100");
      options.camera.batteryPercent = static_cast<int>(number);
    } else if (option == "--card-size") {
      // The upper bound, 1 << 24 = 16777216, also fits a 32-bit long.
      if (!parseLong(value, 1, 1L << 24, number)) {
        return fail("--card-size takes megabytes from 1 to 16777216");
      }
      options.camera.cardSizeMb = number;
    } else if (host::isPictureOption(option)) {
      std::string why;
      if (!host::applyPictureOption(option, value, options.host, why)) return fail(why);
    } else if (option == "--output-dir") {
      // An empty outputDir in the settings stands for no directory chosen, so an empty value must
      // not get through as if it were a choice.
      if (*value == '\0') return fail("--output-dir needs a directory");
      options.host.outputDir = value;
    } else if (option == "--reply" || option == "--ping-reply") {
      std::string command = "ping";
      const char* reply = value;
      if (option == "--reply") {
        // Splits at the first '=': "zoom=5" gives command "zoom" and reply "5". With --ping-reply
        // the command stays "ping" and the whole value is the reply.
        const char* equals = std::strchr(value, '=');
        if (equals == nullptr) return fail("--reply takes COMMAND=REPLY");
        command.assign(value, equals);
        reply = equals + 1;
      }
      std::int32_t code = 0;
      std::int32_t replyCode = 0;
      if (!parseCommand(command, code)) return fail("unknown command '" + command + "'");
      if (!parseReply(reply, replyCode)) return fail("a reply is a 32-bit number");
      // Keyed by command code, so a second reply for the same command replaces the first, whether
      // it was given by name or by number.
      options.host.faults.forcedReplies[code] = replyCode;
    } else if (option == "--end-reply") {
      std::int32_t replyCode = 0;
      if (!parseReply(value, replyCode)) return fail("a reply is a 32-bit number");
      options.host.faults.endReply = replyCode;
    } else if (option == "--stop-after" || option == "--hang-after") {
      // Both counts accept 0, and the bound keeps them within a 32-bit long.
      if (!parseLong(value, 0, 1L << 30, number)) return fail(option + " takes a count");
      (option == "--stop-after" ? options.host.stopAfter : options.host.hangAfter) = number;
    }
    ++i;  // the value
  }
  result.options = options;
  return result;
}

}  // namespace oculatra::sim
