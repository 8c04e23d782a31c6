#include "host_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "new_files.h"

namespace oculatra::host {
namespace {

constexpr std::size_t kMaxOutputDirChars = 260;
constexpr std::size_t kMaxCommentChars = 255;

// Control bytes and non-ASCII are shown as \xNN so that one command stays one line.
std::string printable(const char* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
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

HostCore::HostCore(CameraDevice& device, std::string outputDir, ReplyFaults faults)
    : device_(device), outputDir_(std::move(outputDir)), faults_(std::move(faults)) {}

std::int32_t HostCore::stateReply() {
  switch (device_.state()) {
    case DeviceState::NotConnected:
      return REPLY_NOT_CONNECTED;
    case DeviceState::Busy:
      return REPLY_BUSY;
    case DeviceState::Ready:
      break;
  }
  return capturing_ ? REPLY_BUSY : REPLY_READY;
}

CommandOutcome HostCore::handle(CommandBlock& block) {
  CommandOutcome outcome;
  const std::int32_t command = block.command;
  const std::int32_t argument = block.argument;
  const auto forced = faults_.forcedReplies.find(command);
  outcome.reply = forced != faults_.forcedReplies.end() ? forced->second : dispatch(block);
  storeReply(block, outcome.reply);

  char line[160];
  std::snprintf(line, sizeof line, "%s (%d) argument %d -> %s (%d)", commandName(command),
                int(command), int(argument), replyName(outcome.reply), int(outcome.reply));
  outcome.log = line;
  if (command == CMD_SET_OUTPUT_PATH || command == CMD_SET_COMMENT ||
      (command == CMD_GET_OUTPUT_PATH && outcome.reply == REPLY_DONE)) {
    outcome.log += " text \"" + printable(block.text, strnlen(block.text, kTextSize)) + "\"";
  }
  return outcome;
}

std::int32_t HostCore::dispatch(CommandBlock& block) {
  switch (block.command) {
    case CMD_PING:
      return stateReply();
    case CMD_RELEASE_SHUTTER: {
      const std::int32_t state = stateReply();
      if (state != REPLY_READY) return state;
      if (!device_.startCapture(comment_)) return REPLY_NONE;
      capturing_ = true;
      ++frame_;
      earliestEnd_ = Clock::now() + kMinCaptureTime;
      return REPLY_CAPTURING;
    }
    case CMD_SET_ZOOM:
    case CMD_SET_SHUTTER:
    case CMD_SET_APERTURE: {
      const std::int32_t state = stateReply();
      if (state != REPLY_READY) return state;
      bool done = false;
      if (block.command == CMD_SET_ZOOM) {
        done = device_.setZoom(block.argument);  // any position: the device decides
      } else if (block.argument >= 0) {          // steps are never negative
        done = block.command == CMD_SET_SHUTTER ? device_.setShutter(block.argument)
                                                : device_.setAperture(block.argument);
      }
      return done ? REPLY_DONE : REPLY_NONE;
    }
    case CMD_SET_OUTPUT_PATH:
      if (stateReply() == REPLY_BUSY) return REPLY_BUSY;
      return setText(block, outputDir_, kMaxOutputDirChars, true);
    case CMD_GET_OUTPUT_PATH:
      putText(block, outputDir_);
      return REPLY_DONE;
    case CMD_SET_COMMENT:
      if (stateReply() == REPLY_BUSY) return REPLY_BUSY;
      return setText(block, comment_, kMaxCommentChars, false);
    default:
      return REPLY_NONE;
  }
}

std::int32_t HostCore::setText(CommandBlock& block, std::string& target, std::size_t limit,
                               bool isDir) {
  const std::size_t length = strnlen(block.text, kTextSize);
  if (length > limit) return REPLY_NONE;
  std::string text(block.text, length);
  if (isDir) {
    std::error_code error;
    if (text.empty() || !std::filesystem::is_directory(text, error)) return REPLY_NONE;
  }
  target = std::move(text);
  return REPLY_DONE;
}

std::vector<std::string> HostCore::service(CommandBlock& block, Clock::time_point now) {
  std::vector<std::string> log;
  if (std::optional<CapturedPicture> picture = device_.service(now)) {
    if (capturing_) finished_ = std::move(picture);
  }
  for (std::string line = device_.takeLogLine(); !line.empty(); line = device_.takeLogLine()) {
    log.push_back(std::move(line));
  }
  if (finished_ && now >= earliestEnd_) {
    CapturedPicture picture = std::move(*finished_);
    finished_.reset();
    log.push_back(endCapture(block, std::move(picture)));
  }
  return log;
}

HostCore::Clock::time_point HostCore::wakeAt() const {
  return finished_ ? std::min(earliestEnd_, device_.wakeAt()) : device_.wakeAt();
}

std::string HostCore::endCapture(CommandBlock& block, CapturedPicture picture) {
  capturing_ = false;
  const std::string frame = "frame " + std::to_string(frame_);
  std::string log;
  std::int32_t reply = REPLY_SAVED;
  if (faults_.endReply) {
    reply = *faults_.endReply;
    log = "capture ended without a picture";
  } else if (picture.outcome == CapturedPicture::Outcome::Failed) {
    reply = REPLY_NONE;
    log = frame + " failed: " + picture.note;
  } else if (picture.outcome == CapturedPicture::Outcome::KeptOnCard) {
    putText(block, "");
    log = frame + " kept on the card only";
  } else {
    const std::string path = savePicture(picture);
    if (path.empty() || path.size() >= kTextSize) {
      reply = REPLY_NONE;
      log = frame + " could not be saved in '" + outputDir_ + "'";
    } else {
      putText(block, path);
      log = frame + " saved as " + path;
    }
  }
  // The path is complete in `text` before the client can see REPLY_SAVED.
  storeReply(block, reply);
  return log + " -> " + replyName(reply) + " (" + std::to_string(reply) + ")";
}

std::string HostCore::savePicture(const CapturedPicture& picture) {
  // Never over an existing name: the next free number, in order.
  long number = 0;
  const auto nameOf = [](long n, const std::string& extension) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "IMG_%04ld", n);
    return stem + extension;
  };
  const std::string name = writeNewFile(
      outputDir_,
      [&] {
        number = ++fileNumber_;
        return nameOf(number, picture.extension);
      },
      picture.bytes.data(), picture.bytes.size());
  if (name.empty()) return {};
  if (!picture.rawBytes.empty()) {
    // The RAW file beside it, under the picture's number (with a suffix when
    // that name is taken).
    int attempt = 0;
    writeNewFile(
        outputDir_,
        [&] {
          const std::string suffix = attempt == 0 ? "" : "-" + std::to_string(attempt);
          ++attempt;
          return nameOf(number, suffix + picture.rawExtension);
        },
        picture.rawBytes.data(), picture.rawBytes.size());
  }
  return (std::filesystem::path(outputDir_) / name).string();
}

}  // namespace oculatra::host
