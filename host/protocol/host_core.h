// The host's side of the protocol, whatever the camera: what Oculatra does
// with each command in the block. Front ends own the block, the notification
// and the loop; devices own the camera. The core keeps the texts (output
// directory, comment), runs the capture job and saves its pictures. It never
// blocks beyond what a device allows for a setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camera_device.h"
#include "command_block.h"
#include "new_files.h"

namespace oculatra::host {

// Answers given instead of handling a command, for tests of clients.
struct ReplyFaults {
  std::map<std::int32_t, std::int32_t> forcedReplies;  // by command code
  std::optional<std::int32_t> endReply;                // ends a capture instead of REPLY_SAVED
};

struct CommandOutcome {
  std::int32_t reply = REPLY_NONE;
  std::string log;  // one line, without newline
};

// The shortest time from answering a release to ending its capture. The
// client reads `reply` only once its notification has returned; a capture
// that ended before that read would be seen as REPLY_SAVED, not
// REPLY_CAPTURING, and the release taken as refused. The client's first poll
// is 500 ms away, so the hold costs nothing.
inline constexpr std::chrono::milliseconds kMinCaptureTime{100};

class HostCore {
 public:
  using Clock = std::chrono::steady_clock;

  HostCore(CameraDevice& device, OutputDirectory outputDir, ReplyFaults faults = {});

  CommandOutcome handle(CommandBlock& block);
  // Lets the device work and ends the capture when it is due: the picture is
  // saved and its path written into `text` before `reply` says REPLY_SAVED.
  // Returns the lines for the log (none when nothing happened).
  std::vector<std::string> service(CommandBlock& block, Clock::time_point now);
  // When service() wants to run again; max() when only the device's
  // descriptor can bring news.
  Clock::time_point wakeAt() const;

  const std::string& outputDir() const { return outputDir_.path(); }

 private:
  std::int32_t stateReply();
  // `refusal` says why a command was refused, where there is more to say.
  std::int32_t dispatch(CommandBlock& block, std::string& refusal);
  std::int32_t setOutputDir(CommandBlock& block, std::string& refusal);
  std::int32_t setComment(CommandBlock& block);
  std::vector<std::string> endCapture(CommandBlock& block, CapturedPicture picture);
  struct Saved {
    std::string path;  // empty: not saved, and the reason is in the log
    long number = 0;
    explicit operator bool() const { return !path.empty(); }
  };
  // Saves a file under the next free number, or under `besideNumber` beside
  // its picture, then lets the camera delete its copy.
  Saved saveFile(const PictureFile& file, long besideNumber, std::vector<std::string>& log);

  CameraDevice& device_;
  OutputDirectory outputDir_;
  ReplyFaults faults_;
  std::string comment_;
  bool capturing_ = false;
  long frame_ = 0;
  long fileNumber_ = 0;
  Clock::time_point earliestEnd_;
  std::optional<CapturedPicture> finished_;  // held until earliestEnd_
};

// The local time of day now, "HH:MM:SS".
std::string localTimeOfDay();

const char* commandName(std::int32_t command);
const char* replyName(std::int32_t reply);

}  // namespace oculatra::host
