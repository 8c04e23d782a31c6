// The simulated camera: what Oculatra does with each command in the block.
// Front ends own the block, the notification and the timer; this core owns
// the camera's state and never blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "command_block.h"
#include "sim_options.h"

namespace oculatra::sim {

struct CommandOutcome {
  std::int32_t reply = REPLY_NONE;
  bool captureStarted = false;  // the front end calls finishCapture after captureMs
  int captureMs = 0;
  std::string log;  // one line, without newline
};

// The shortest time from answering a release to ending its capture. The
// client reads `reply` only once its notification has returned; a capture
// that ended before that read would be seen as REPLY_SAVED, not
// REPLY_CAPTURING, and the release taken as refused. The client's first poll
// is 500 ms away, so the hold costs nothing.
inline constexpr int kMinCaptureMs = 100;

class SimCamera {
 public:
  // `timeOfDay` gives "HH:MM:SS" for the picture; tests pass a fixed one.
  SimCamera(SimOptions options, std::function<std::string()> timeOfDay);

  CommandOutcome handle(CommandBlock& block);
  // Saves the pending picture, writes its path into `text`, then the reply.
  std::string finishCapture(CommandBlock& block);

  const SimOptions& options() const { return options_; }

 private:
  std::int32_t stateReply() const;
  std::int32_t dispatch(CommandBlock& block, bool& captureStarted);
  std::int32_t setText(CommandBlock& block, std::string& target, std::size_t limit, bool isDir);
  std::string saveNextPicture();

  SimOptions options_;
  std::function<std::string()> timeOfDay_;
  bool capturing_ = false;
  long frame_ = 0;
  long fileNumber_ = 0;
  std::int32_t zoom_ = 0;
  std::int32_t shutter_ = 0;
  std::int32_t aperture_ = 0;
  std::string comment_;
};

// The local time of day now, "HH:MM:SS": what the pictures show.
std::string localTimeOfDay();

const char* commandName(std::int32_t command);
const char* replyName(std::int32_t reply);

}  // namespace oculatra::sim
