/*
 * Answers camera commands one at a time from the block and keeps the simulated camera's state
 * between them. handle() takes a forced reply or runs dispatch(), stores the reply and returns a
 * log line. A release only marks a capture as pending: the caller waits `captureMs`, then calls
 * finishCapture(), which encodes and saves the picture. Until then commands that would change a
 * setting, the directory or the comment do not take effect, so the picture carries the values that
 * held at the release.
 */
#include "sim_camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "new_files.h"
#include "picture.h"

namespace oculatra::sim {
namespace {

// Both limits count bytes without the NUL and match those the client library documents: a comment
// of 255 bytes is taken, one of 256 refused.
constexpr std::size_t kMaxOutputDirChars = 260;
constexpr std::size_t kMaxCommentChars = 255;

// Control bytes and non-ASCII are shown as \xNN so that one command stays one line.
std::string printable(const char* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // Without the cast a byte such as 0xC3 could be negative and print as more than two digits.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so that a \x in the log always stands for an escaped byte:
    // "C:\a" becomes "C:\x5Ca".
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Writes `text` and its NUL into the block's field, cut to fit.
void putText(CommandBlock& block, const std::string& text) {
  const std::size_t length = std::min(text.size(), kTextSize - 1);
  std::memcpy(block.text, text.data(), length);
  block.text[length] = '\0';
}

}  // namespace

std::string localTimeOfDay() {
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);  // the host has one thread
  char text[16] = "";
  // Stays empty when the time cannot be converted.
  if (local != nullptr) std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

const char* commandName(std::int32_t command) {
  switch (command) {
    case CMD_PING:
      return "CMD_PING";
    case CMD_RELEASE_SHUTTER:
      return "CMD_RELEASE_SHUTTER";
    case CMD_SET_ZOOM:
      return "CMD_SET_ZOOM";
    case CMD_SET_SHUTTER:
      return "CMD_SET_SHUTTER";
    case CMD_SET_APERTURE:
      return "CMD_SET_APERTURE";
    case CMD_SET_OUTPUT_PATH:
      return "CMD_SET_OUTPUT_PATH";
    case CMD_GET_OUTPUT_PATH:
      return "CMD_GET_OUTPUT_PATH";
    case CMD_SET_COMMENT:
      return "CMD_SET_COMMENT";
    default:
      return "unknown command";
  }
}

const char* replyName(std::int32_t reply) {
  switch (reply) {
    case REPLY_NONE:
      return "REPLY_NONE";
    case REPLY_NOT_CONNECTED:
      return "REPLY_NOT_CONNECTED";
    case REPLY_READY:
      return "REPLY_READY";
    case REPLY_CAPTURING:
      return "REPLY_CAPTURING";
    case REPLY_SAVED:
      return "REPLY_SAVED";
    case REPLY_BUSY:
      return "REPLY_BUSY";
    case REPLY_DONE:
      return "REPLY_DONE";
    default:
      return "unknown reply";
  }
}

SimCamera::SimCamera(SimOptions options, std::function<std::string()> timeOfDay)
    : options_(std::move(options)), timeOfDay_(std::move(timeOfDay)) {}

// A missing camera goes before a busy one. A pending capture makes a ready camera busy until
// finishCapture() clears it.
std::int32_t SimCamera::stateReply() const {
  if (options_.camera == CameraState::NotConnected) return REPLY_NOT_CONNECTED;
  if (options_.camera == CameraState::Busy || capturing_) return REPLY_BUSY;
  return REPLY_READY;
}

CommandOutcome SimCamera::handle(CommandBlock& block) {
  CommandOutcome outcome;
  const std::int32_t command = block.command;
  const std::int32_t argument = block.argument;
  // A forced reply skips dispatch() altogether: a forced release starts no capture and advances no
  // frame number, even if the reply is REPLY_CAPTURING.
  const auto forced = options_.forcedReplies.find(command);
  if (forced != options_.forcedReplies.end()) {
    outcome.reply = forced->second;
  } else {
    outcome.reply = dispatch(block, outcome.captureStarted);
    // With the default delay of 200 this gives 200; a delay of 0 is raised to 100.
    if (outcome.captureStarted) outcome.captureMs = std::max(options_.saveDelayMs, kMinCaptureMs);
  }
  storeReply(block, outcome.reply);

  char line[160];
  std::snprintf(line, sizeof line, "%s (%d) argument %d -> %s (%d)", commandName(command),
                int(command), int(argument), replyName(outcome.reply), int(outcome.reply));
  outcome.log = line;
  // Read after dispatch(), so a get shows the directory just put there, while a set shows what the
  // client sent, even when it was refused.
  if (command == CMD_SET_OUTPUT_PATH || command == CMD_SET_COMMENT ||
      (command == CMD_GET_OUTPUT_PATH && outcome.reply == REPLY_DONE)) {
    outcome.log += " text \"" + printable(block.text, strnlen(block.text, kTextSize)) + "\"";
  }
  return outcome;
}

std::int32_t SimCamera::dispatch(CommandBlock& block, bool& captureStarted) {
  const std::int32_t state = stateReply();
  switch (block.command) {
    case CMD_PING:
      return state;
    case CMD_RELEASE_SHUTTER:
      // Also refuses a second release while one is pending, so there is at most one capture to
      // finish.
      if (state != REPLY_READY) return state;
      capturing_ = true;
      ++frame_;
      captureStarted = true;
      return REPLY_CAPTURING;
    case CMD_SET_ZOOM:
    case CMD_SET_SHUTTER:
    case CMD_SET_APERTURE: {
      if (state != REPLY_READY) return state;
      if (block.command == CMD_SET_ZOOM) {
        zoom_ = block.argument;
        return REPLY_DONE;
      }
      // Only shutter and aperture have this lower bound; the zoom position above is stored as it
      // comes, negative or not.
      if (block.argument < 0) return REPLY_NONE;  // steps are never negative
      (block.command == CMD_SET_SHUTTER ? shutter_ : aperture_) = block.argument;
      return REPLY_DONE;
    }
    case CMD_SET_OUTPUT_PATH:
      // Only busy refuses here: the directory and the comment can be set with no camera connected.
      if (state == REPLY_BUSY) return state;
      return setText(block, options_.outputDir, kMaxOutputDirChars, true);
    case CMD_GET_OUTPUT_PATH:
      putText(block, options_.outputDir);
      return REPLY_DONE;
    case CMD_SET_COMMENT:
      if (state == REPLY_BUSY) return state;
      return setText(block, comment_, kMaxCommentChars, false);
    default:
      return REPLY_NONE;
  }
}

std::int32_t SimCamera::setText(CommandBlock& block, std::string& target, std::size_t limit,
                                bool isDir) {
  // The search for the NUL stops at the end of the field, so a text without one is never read past
  // it; its length is then kTextSize.
  const std::size_t length = strnlen(block.text, kTextSize);
  if (length > limit) return REPLY_NONE;
  std::string text(block.text, length);
  if (isDir) {
    std::error_code error;
    // An empty or missing directory leaves the old one in force, because `target` is assigned only
    // after every check.
    if (text.empty() || !std::filesystem::is_directory(text, error)) return REPLY_NONE;
  }
  target = std::move(text);
  return REPLY_DONE;
}

// Ends the capture that a release began; without one, neither the block nor the state changes. A
// set `endReply` wins over `cardOnly`, and then no picture is made and `text` stays as it was.
std::string SimCamera::finishCapture(CommandBlock& block) {
  if (!capturing_) return "no capture to finish";
  capturing_ = false;
  std::string log;
  std::int32_t reply = REPLY_SAVED;
  if (options_.endReply) {
    reply = *options_.endReply;
    log = "capture ended without a picture";
  } else if (options_.cardOnly) {
    // An empty path together with REPLY_SAVED tells the client that the picture is on the card
    // only.
    putText(block, "");
    log = "frame " + std::to_string(frame_) + " kept on the card only";
  } else {
    const std::string path = saveNextPicture();
    // putText() would cut a path of kTextSize bytes or more, and the client would be given the
    // name of no real file; REPLY_NONE is answered instead.
    if (path.empty() || path.size() >= kTextSize) {
      reply = REPLY_NONE;
      log =
          "frame " + std::to_string(frame_) + " could not be saved in '" + options_.outputDir + "'";
    } else {
      putText(block, path);
      log = "frame " + std::to_string(frame_) + " saved as " + path;
    }
  }
  // The path is complete in `text` before the client can see REPLY_SAVED.
  storeReply(block, reply);
  return log + " -> " + replyName(reply) + " (" + std::to_string(reply) + ")";
}

std::string SimCamera::saveNextPicture() {
  PictureInfo info{frame_, timeOfDay_(), zoom_, shutter_, aperture_, comment_};
  const std::vector<unsigned char> jpeg = encodePicture(info);
  const std::string name = writeNewFile(
      options_.outputDir,
      [this] {
        char candidate[32];
        // Each call uses up a number, and the counter lives on between pictures: if one picture
        // ends at IMG_0003.jpg, the next starts at IMG_0004.jpg. It is separate from `frame_`,
        // which counts card-only frames too. Four digits are a minimum, so 10000 gives
        // IMG_10000.jpg.
        std::snprintf(candidate, sizeof candidate, "IMG_%04ld.jpg", ++fileNumber_);
        return std::string(candidate);
      },
      jpeg.data(), jpeg.size());
  if (name.empty()) return {};
  return (std::filesystem::path(options_.outputDir) / name).string();
}

}  // namespace oculatra::sim
