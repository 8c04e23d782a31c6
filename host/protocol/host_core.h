// The host's side of the protocol, whatever the camera: what Oculatra does
// with each command in the block. Front ends own the block, the notification
// and the loop; devices own the camera. The core keeps the texts (output
// directory, comment), runs the capture job and saves its pictures. It never
// blocks beyond what a device allows for a setting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_device.h"
#include "command_block.h"
#include "exposure_program.h"
#include "log.h"
#include "new_files.h"
#include "picture_namer.h"

namespace oculatra::host {

// Answers given instead of handling a command, for tests of clients.
struct ReplyFaults {
  std::map<std::int32_t, std::int32_t> forcedReplies;  // by command code
  std::optional<std::int32_t> endReply;                // ends a capture instead of REPLY_SAVED
};

// The shortest time from answering a release to ending its capture. The
// client reads `reply` only once its notification has returned; a capture
// that ended before that read would be seen as REPLY_SAVED, not
// REPLY_CAPTURING, and the release taken as refused. The client's first poll
// is 500 ms away, so the hold costs nothing.
inline constexpr std::chrono::milliseconds kMinCaptureTime{100};

// Where the camera's live view goes: the front end's viewers.
class LiveViewSink {
 public:
  virtual void frame(const LiveFrame& frame) = 0;
  // No frames for now, and why ("This camera has no live view").
  virtual void unavailable(const std::string& why) = 0;

 protected:
  ~LiveViewSink() = default;
};

// A shot whose files are all saved and synced: its picture first, then the
// files saved beside it (a RAW).
struct SavedShot {
  long number = 0;
  bool takenOnBody = false;
  std::vector<std::string> paths;
};

// Who hears of each saved shot: the front end's program run after each one.
class ShotSink {
 public:
  virtual void shotSaved(SavedShot shot) = 0;

 protected:
  ~ShotSink() = default;
};

// An exposure program as the core runs it.
struct ProgramRun {
  std::vector<std::string> speeds;                // a bracket's shutter speeds, in order
  std::size_t next = 0;                           // the shot to take next
  std::string restore;                            // the shutter speed to set back
  bool ending = false;                            // no shot to come: set back and tell
  std::chrono::steady_clock::time_point readyBy;  // the camera is ready for the next step by then
  ProgramResult result;
};

class HostCore final : private DownloadFiles {
 public:
  using Clock = std::chrono::steady_clock;

  HostCore(CameraDevice& device, OutputDirectory outputDir, Log& log, ReplyFaults faults = {},
           PictureNamer namer = PictureNamer());

  // Handles the command in the block; returns the reply it wrote.
  std::int32_t handle(CommandBlock& block);
  // Lets the device work and ends the capture when it is due: the picture is
  // saved and its path written into `text` before `reply` says REPLY_SAVED.
  void service(CommandBlock& block, Clock::time_point now);
  // When service() wants to run again; max() when only the device's
  // descriptor can bring news.
  Clock::time_point wakeAt() const;

  // Frames go to `sink` (null: nowhere) while someone watches.
  void showLiveViewTo(LiveViewSink* sink) { liveView_ = sink; }
  // Saved shots go to `sink` (null: nowhere).
  void tellSavedShotsTo(ShotSink* sink) { shots_ = sink; }
  // Starts or ends the camera's live view, as viewers come and go.
  void setLiveViewWanted(bool wanted);

  const std::string& outputDir() const { return outputDir_->path(); }

  // The camera in its own words, for the front end's camera channel.
  std::optional<CameraDescription> describe() const { return device_.describe(); }
  std::uint64_t descriptionVersion() const { return device_.descriptionVersion(); }
  // A setting by name, refused while a capture runs or no camera is there.
  SettingResult setSetting(const std::string& name, const std::string& value);

  // Exposure programs (exposure_program.h), one at a time, each a capture
  // or captures of the core's own: the block says REPLY_BUSY meanwhile and
  // keeps its text. Each returns why it cannot start (empty: it started);
  // its end goes to the sink given to tellProgramsTo().
  std::string startBulb(std::chrono::milliseconds exposure);
  std::string startBracket(int count, double stops);
  void tellProgramsTo(ProgramSink* sink) { programs_ = sink; }

 private:
  std::int32_t stateReply();
  void serviceDevice(CommandBlock& block, Clock::time_point now);
  // `refusal` says why a command was refused, where there is more to say.
  std::int32_t dispatch(CommandBlock& block, std::string& refusal);
  std::int32_t setOutputDir(CommandBlock& block, std::string& refusal);
  std::int32_t setComment(CommandBlock& block);
  void endCapture(CommandBlock& block, CapturedPicture picture);
  // Why the camera cannot take a picture now; empty when it can.
  std::string notReady();
  // A capture begins: the block's release or a program's shot.
  void captureStarted(Clock::duration hold);
  // The picture of a capture saved, or why not.
  struct Ended {
    std::int32_t reply = REPLY_NONE;
    std::string path;     // "" when kept on the card only, or not saved
    long number = 0;      // the shot's, once saved
    std::string outcome;  // for the log
    std::string why;      // why there is no picture
  };
  Ended savePicture(CapturedPicture picture);
  void programShotEnded(CapturedPicture picture);
  // Between a program's shots: the next one, or its end, once the camera is ready.
  void advanceProgram(Clock::time_point now);
  // Starts the bracket's next shot; why it could not, else empty.
  std::string nextBracketShot();
  // The shutter speed as it was before the bracket; why not, else empty.
  std::string restoreShutter();
  void endProgram();
  struct Saved {
    std::string path;  // empty: not saved, and the reason is in the log
    ShotPlace place;
    explicit operator bool() const { return !path.empty(); }
  };
  // Saves a file under the next free name, or under its shot's name beside
  // the files saved before, and tells the device how it went. `release`:
  // the release's own picture.
  Saved saveFile(const PictureFile& file, bool release);
  void noteSaved(const PictureFile& file, const Saved& saved);
  void tellSavedShots(const std::vector<ShotPlace>& places);
  void saveLater(const PictureFile& file);
  HeldFile newDownloadFile(std::string& why) override;

  CameraDevice& device_;
  std::shared_ptr<const OutputDirectory> outputDir_;
  Log& log_;
  ReplyFaults faults_;
  bool capturing_ = false;
  long releasesTaken_ = 0;  // numbers the log's "frame N" lines
  PictureNamer namer_;
  Clock::time_point earliestEnd_;
  std::optional<CapturedPicture> finished_;  // held until earliestEnd_
  LiveViewSink* liveView_ = nullptr;
  bool liveViewWanted_ = false;
  ShotSink* shots_ = nullptr;
  ProgramSink* programs_ = nullptr;
  // How long the camera may stay busy between a program's steps.
  static constexpr std::chrono::seconds kProgramReadyWithin{30};
  std::optional<ProgramRun> program_;  // while one runs
  // The files saved of shots not yet whole, by directory and number.
  using ShotKey = std::pair<std::string, long>;
  std::map<ShotKey, SavedShot> savedFiles_;
};

// The local time of day now, "HH:MM:SS".
std::string localTimeOfDay();

const char* commandName(std::int32_t command);
const char* replyName(std::int32_t reply);

}  // namespace oculatra::host
