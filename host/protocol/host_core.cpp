/*
 * Answers the client's commands and carries captures from their start to saved files. handle
 * replies to a command at once, while repeated calls of service collect the device's news, end
 * captures, save files and move a bulb or bracket program on. capturing_ marks a shot under way,
 * finished_ holds its result until it may be reported, and program_ stays set from a program's
 * first shot until its end; while either a shot or a program runs, new work is refused as busy.
 * The end of a client's release goes into the command block, that of a program to its sink. Files
 * of both kinds are written by saveFile.
 */
#include "host_core.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "camera_settings.h"
#include "new_files.h"

namespace oculatra::host {
namespace {

// Control bytes and non-ASCII are shown as \xNN so that one command stays one line.
std::string printable(const char* text, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so a \x in the log is always an escape: a tab shows as
    // \x09, a backslash as \x5C.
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
  // One byte is held back for the NUL, which memcpy does not add.
  const std::size_t length = std::min(text.size(), kTextSize - 1);
  std::memcpy(block.text, text.data(), length);
  block.text[length] = '\0';
}

}  // namespace

std::string localTimeOfDay() {
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);  // the host has one thread
  // Starts empty, so a time that cannot be converted gives an empty string.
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

// The directory is held through a shared pointer, so that shots saved in it can keep it after
// setOutputDir puts another in its place. The namer is pointed at the directory here and again at
// each such change; the two must move together.
HostCore::HostCore(CameraDevice& device, OutputDirectory outputDir, Log& log, ReplyFaults faults,
                   PictureNamer namer)
    : device_(device),
      outputDir_(std::make_shared<const OutputDirectory>(std::move(outputDir))),
      log_(log),
      faults_(std::move(faults)),
      namer_(std::move(namer)) {
  namer_.useDirectory(*outputDir_);
  device_.useDownloadFiles(*this);
}

// The file is made in the directory current at the time of the call; a later change of directory
// does not move it.
HeldFile HostCore::newDownloadFile(std::string& why) {
  return outputDir_->newUnnamedFile(why);
}

std::int32_t HostCore::stateReply() {
  switch (device_.state()) {
    case DeviceState::NotConnected:
      return REPLY_NOT_CONNECTED;
    case DeviceState::Busy:
      return REPLY_BUSY;
    case DeviceState::Ready:
      break;
  }
  // A ready device still counts as busy between two shots of a bracket, when capturing_ is false
  // but program_ is set. Without that, a client's release could slip in between them.
  return capturing_ || program_ ? REPLY_BUSY : REPLY_READY;
}

// An empty text means ready; otherwise it is the refusal that the start and setting methods hand
// back to their caller.
std::string HostCore::notReady() {
  switch (stateReply()) {
    case REPLY_NOT_CONNECTED:
      return "Camera is not connected";
    case REPLY_BUSY:
      return "Camera is busy";
    default:
      return {};
  }
}

// To be called only once the device has accepted the shot, since it raises the frame number used
// in the log. `hold` is the least time before serviceDevice may report the end.
void HostCore::captureStarted(Clock::duration hold) {
  capturing_ = true;
  ++releasesTaken_;
  namer_.noteRelease();
  earliestEnd_ = Clock::now() + hold;
}

SettingResult HostCore::setSetting(const std::string& name, const std::string& value) {
  // Also keeps the settings from being changed between the shots of a running program.
  if (std::string why = notReady(); !why.empty()) return {why};
  SettingResult result = device_.setSetting(name, value);
  if (result) {
    log_.info("set " + name + " to " + value);
  } else {
    log_.info("refused to set " + name + " to " + value + ": " + result.refusal);
  }
  return result;
}

std::int32_t HostCore::handle(CommandBlock& block) {
  const std::int32_t command = block.command;
  const std::int32_t argument = block.argument;
  std::string refusal;
  // A forced reply takes the place of dispatch altogether, so the command has no effect on the
  // camera or the output directory.
  const auto forced = faults_.forcedReplies.find(command);
  std::int32_t reply = REPLY_NONE;
  try {
    reply = forced != faults_.forcedReplies.end() ? forced->second : dispatch(block, refusal);
  } catch (const std::exception& error) {
    // Out of memory, or a fault of ours: this command fails, the host goes on.
    log_.error(std::string(commandName(command)) + " failed: " + error.what());
  }
  // Comes after dispatch, which has by then put the path into the text for CMD_GET_OUTPUT_PATH. It
  // also runs after an exception, with the initial REPLY_NONE.
  storeReply(block, reply);

  char head[160];
  std::snprintf(head, sizeof head, "%s (%d) argument %d -> %s (%d)", commandName(command),
                int(command), int(argument), replyName(reply), int(reply));
  std::string line = head;
  // The text is logged just for commands that use it, and for a path query only when it was
  // answered. strnlen keeps the read inside the field if the NUL is lacking.
  if (command == CMD_SET_OUTPUT_PATH || command == CMD_SET_COMMENT ||
      (command == CMD_GET_OUTPUT_PATH && reply == REPLY_DONE)) {
    line += " text \"" + printable(block.text, strnlen(block.text, kTextSize)) + "\"";
  }
  // Every command is a debug line; one refused for a reason the caller
  // cannot see is worth a warning.
  if (refusal.empty()) {
    log_.debug(line);
  } else {
    log_.warning(line + ": " + refusal);
  }
  return reply;
}

// A command that needs the camera answers with the state itself when that is not ready, and with
// REPLY_NONE when the device refuses. `refusal` is filled only where the reply alone does not tell
// the reason.
std::int32_t HostCore::dispatch(CommandBlock& block, std::string& refusal) {
  switch (block.command) {
    case CMD_PING:
      return stateReply();
    case CMD_RELEASE_SHUTTER: {
      const std::int32_t state = stateReply();
      if (state != REPLY_READY) return state;
      if (!device_.startCapture()) return REPLY_NONE;
      // REPLY_CAPTURING is just the first answer; the final one is stored by endCapture. A picture
      // that arrives before kMinCaptureTime has passed waits in finished_.
      captureStarted(kMinCaptureTime);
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
      // saveFile looks up the directory when the picture arrives, so a change in mid-capture would
      // send it elsewhere than the client expected. A camera that is not connected does not stand
      // in the way.
      if (stateReply() == REPLY_BUSY) return REPLY_BUSY;
      return setOutputDir(block, refusal);
    case CMD_GET_OUTPUT_PATH:
      putText(block, outputDir_->path());
      return REPLY_DONE;
    case CMD_SET_COMMENT:
      if (stateReply() == REPLY_BUSY) return REPLY_BUSY;
      return setComment(block);
    default:
      return REPLY_NONE;
  }
}

std::int32_t HostCore::setOutputDir(CommandBlock& block, std::string& refusal) {
  const std::size_t length = strnlen(block.text, kTextSize);
  if (length > std::size_t(MAX_OUTPUT_PATH_CHARS)) return REPLY_NONE;
  // Checked now, so that the caller hears of a directory that cannot be used
  // before it takes a picture; relative paths would be the host's own.
  std::optional<OutputDirectory> dir =
      OutputDirectory::open(std::string(block.text, length), refusal);
  // The new directory is opened before the old one is given up, so after a failure pictures still
  // go where they went before.
  if (!dir) return REPLY_NONE;
  // A shot saved in the one before keeps it for its later files.
  outputDir_ = std::make_shared<const OutputDirectory>(std::move(*dir));
  namer_.useDirectory(*outputDir_);
  return REPLY_DONE;
}

std::int32_t HostCore::setComment(CommandBlock& block) {
  const std::size_t length = strnlen(block.text, kTextSize);
  if (length > std::size_t(MAX_COMMENT_CHARS)) return REPLY_NONE;
  device_.setComment(std::string(block.text, length));
  return REPLY_DONE;
}

// One turn of the host's work for the camera. An exception thrown there is caught here, and the
// state it left behind is then put in order: first the capture, then the program, then a picture
// still waiting in finished_.
void HostCore::service(CommandBlock& block, Clock::time_point now) {
  try {
    serviceDevice(block, now);
  } catch (const std::exception& error) {
    log_.error(std::string("serving the camera failed: ") + error.what());
    // A release whose end was lost with it fails now, not at the client's
    // timeout; a picture already there is kept all the same.
    if (capturing_) {
      // Left set, it would make stateReply answer busy to every later release.
      capturing_ = false;
      // A program's shot never touches the block, so its failure goes into the program's result
      // instead.
      if (!program_) storeReply(block, REPLY_NONE);
    }
    if (program_) {
      program_->result.error = std::string("serving the camera failed: ") + error.what();
      // The program is not ended here: with capturing_ now false, a later turn reaches
      // advanceProgram, which sets the shutter back and tells the sink.
      program_->ending = true;
    }
    if (finished_) {
      const CapturedPicture picture = std::move(*finished_);
      // Cleared before the attempt to save, so that a second exception cannot bring the same
      // picture round again.
      finished_.reset();
      if (picture.outcome == CapturedPicture::Outcome::Downloaded) {
        try {
          saveLater(picture.picture);
        } catch (const std::exception&) {
          // It stays on the camera, and in the log above.
        }
      }
    }
  }
}

void HostCore::serviceDevice(CommandBlock& block, Clock::time_point now) {
  DeviceNews news = device_.service(now);
  if (news.capture && !capturing_) {
    // Its release already ended (an exception): the picture is kept all the same.
    if (news.capture->outcome == CapturedPicture::Outcome::Downloaded) {
      // Put in front, so that it is saved before the other files of the same news.
      news.files.insert(news.files.begin(), std::move(news.capture->picture));
    }
    news.capture.reset();
  }
  if (news.capture) finished_ = std::move(news.capture);
  // The result may be early. With a hold of 500 ms, say, a picture that arrives after 200 ms stays
  // in finished_ until a turn at 500 ms or later.
  if (finished_ && now >= earliestEnd_) {
    CapturedPicture picture = std::move(*finished_);
    finished_.reset();
    endCapture(block, std::move(picture));
  }
  for (const PictureFile& file : news.files) saveLater(file);
  // Must follow the saving of the files: telling a shot removes its entry, and a file noted after
  // that would begin a new one.
  tellSavedShots(news.shotsSaved);
  // Only between shots, and after endCapture, which may just have cleared capturing_ and set what
  // the program does next.
  if (program_ && !capturing_) advanceProgram(now);
  // A frame may still arrive after the live view was turned off; it is dropped here.
  if (liveView_ && liveViewWanted_) {
    if (news.frame) liveView_->frame(*news.frame);
    if (!news.liveViewProblem.empty()) liveView_->unavailable(news.liveViewProblem);
  }
}

void HostCore::setLiveViewWanted(bool wanted) {
  // Only a change reaches the device. The wish is kept even when the device refuses it, so asking
  // again for the same does not repeat the refusal.
  if (wanted == liveViewWanted_) return;
  liveViewWanted_ = wanted;
  log_.debug(wanted ? "live view wanted" : "live view no longer wanted");
  if (!device_.setLiveView(wanted) && wanted && liveView_) {
    liveView_->unavailable("This camera has no live view");
  }
}

HostCore::Clock::time_point HostCore::wakeAt() const {
  // earliestEnd_ counts only while a finished capture waits for it; otherwise the device alone
  // sets the time.
  Clock::time_point wake = finished_ ? std::min(earliestEnd_, device_.wakeAt()) : device_.wakeAt();
  // Between a program's steps the camera is asked again until it is ready.
  if (program_ && !capturing_) {
    wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
  }
  return wake;
}

void HostCore::endCapture(CommandBlock& block, CapturedPicture picture) {
  // A program's shot leaves before any of the code that writes to the block.
  if (program_) {
    programShotEnded(std::move(picture));
    return;
  }
  Ended ended;
  // With a forced end the picture is dropped unsaved. capturing_ is cleared here because
  // savePicture, which otherwise does it, is not called.
  if (faults_.endReply) {
    capturing_ = false;
    ended.reply = *faults_.endReply;
    ended.outcome = "capture ended without a picture";
  } else {
    ended = savePicture(std::move(picture));
  }
  // A path cut to fit would name some other file, so it is not reported at all. One of exactly
  // kTextSize bytes is already too long, as the NUL needs a byte.
  if (ended.reply == REPLY_SAVED && ended.path.size() >= kTextSize) {
    ended.reply = REPLY_NONE;
    ended.outcome = "frame " + std::to_string(releasesTaken_) + " could not be saved in '" +
                    outputDir_->path() + "'";
  }
  // The path is complete in `text` before the client can see REPLY_SAVED.
  if (ended.reply == REPLY_SAVED) putText(block, ended.path);
  storeReply(block, ended.reply);
  log_.write(
      ended.reply == REPLY_SAVED ? Severity::Info : Severity::Error,
      ended.outcome + " -> " + replyName(ended.reply) + " (" + std::to_string(ended.reply) + ")");
}

// Shared by releases and program shots: it settles what became of the picture and leaves the
// reporting to the caller. `why` is the bare reason for a program's result, `outcome` the full
// line for the log.
HostCore::Ended HostCore::savePicture(CapturedPicture picture) {
  capturing_ = false;
  const std::string frame = "frame " + std::to_string(releasesTaken_);
  Ended ended;
  if (picture.outcome == CapturedPicture::Outcome::Failed) {
    ended.why = picture.note;
    ended.outcome = frame + " failed: " + picture.note;
    return ended;
  }
  ended.reply = REPLY_SAVED;
  // Counts as saved but leaves the path empty, so a client gets an empty text and a program an
  // empty entry in its pictures.
  if (picture.outcome == CapturedPicture::Outcome::KeptOnCard) {
    ended.outcome = frame + " kept on the card only";
    return ended;
  }
  const Saved saved = saveFile(picture.picture, true);
  if (!saved) {
    ended.reply = REPLY_NONE;
    ended.why = "it could not be saved in '" + outputDir_->path() + "'";
    ended.outcome = frame + " could not be saved in '" + outputDir_->path() + "'";
    return ended;
  }
  ended.path = saved.path;
  ended.number = saved.place.number;
  ended.outcome = frame + " saved as " + saved.path;
  return ended;
}

std::string HostCore::startBulb(std::chrono::milliseconds exposure) {
  if (std::string why = notReady(); !why.empty()) return why;
  const std::string seconds = rangeText(exposure.count() / 1000.0);
  // The device is asked first, so a refusal leaves no program behind.
  if (std::string why = device_.startBulb(exposure); !why.empty()) {
    log_.info("refused a bulb exposure of " + seconds + " s: " + why);
    return why;
  }
  // A bulb is a program without speeds. Its `next` and the number of speeds are equal from the
  // start, which makes programShotEnded end it after its one shot.
  program_.emplace();
  captureStarted(Clock::duration::zero());
  log_.info("frame " + std::to_string(releasesTaken_) + ": a bulb exposure of " + seconds + " s");
  return {};
}

std::string HostCore::startBracket(int count, double stops) {
  if (std::string why = notReady(); !why.empty()) return why;
  const std::optional<CameraDescription> description = device_.describe();
  const CameraSetting* shutter = description ? findSetting(*description, "shutterspeed") : nullptr;
  // Holds if the camera has no such setting; otherwise planBracket gives its own reason when it
  // finds no speeds.
  std::string why = "this camera's shutter speed cannot be set";
  const std::vector<std::string> speeds =
      shutter ? planBracket(*shutter, count, stops, why) : std::vector<std::string>{};
  if (speeds.empty()) {
    log_.info("refused a bracket of " + std::to_string(count) + ": " + why);
    return why;
  }
  program_.emplace();
  program_->speeds = speeds;
  // Taken before the first shot changes the speed, and copied because `shutter` points into the
  // local description.
  program_->restore = shutter->value;
  std::string list;
  for (const std::string& speed : speeds) list += (list.empty() ? "" : ", ") + speed;
  log_.info("a bracket of " + std::to_string(count) + " shots: " + list);
  // A first shot that fails is told to the caller directly. The program is taken back here, so the
  // sink hears nothing of it.
  if (std::string failed = nextBracketShot(); !failed.empty()) {
    restoreShutter();
    program_.reset();
    return failed;
  }
  return {};
}

std::string HostCore::nextBracketShot() {
  ProgramRun& program = *program_;
  // The index moves on as the speed is read, so from here `next` is the number of the shot counted
  // from 1: the first call of a bracket of 3 uses speeds[0] and reports "shot 1 of 3". Callers
  // must make sure that a speed is left.
  const std::string& speed = program.speeds[program.next++];
  const std::string shot =
      "shot " + std::to_string(program.next) + " of " + std::to_string(program.speeds.size());
  // Goes to the device directly: the host's own setSetting would refuse as busy while program_ is
  // set.
  if (const SettingResult set = device_.setSetting("shutterspeed", speed); !set) {
    return shot + ": the camera refused the shutter speed " + speed + ": " + set.refusal;
  }
  if (!device_.startCapture()) return shot + " could not start";
  captureStarted(Clock::duration::zero());
  log_.info("frame " + std::to_string(releasesTaken_) + ": bracket " + shot + " at " + speed);
  return {};
}

void HostCore::programShotEnded(CapturedPicture picture) {
  Ended ended = savePicture(std::move(picture));
  log_.write(ended.reply == REPLY_SAVED ? Severity::Info : Severity::Error, ended.outcome);
  ProgramRun& program = *program_;
  // Gives the camera a limited time, counted from the end of this shot, to become ready for the
  // next step.
  program.readyBy = Clock::now() + kProgramReadyWithin;
  if (ended.reply != REPLY_SAVED) {
    const std::string shot = program.speeds.empty()
                                 ? std::string("the bulb exposure")
                                 : "shot " + std::to_string(program.next) + " of " +
                                       std::to_string(program.speeds.size());
    program.result.error = shot + " failed: " + ended.why;
    program.ending = true;
    return;
  }
  // Stays the number of the first saved shot that has one; later shots do not change it.
  if (program.result.group == 0) program.result.group = ended.number;
  program.result.pictures.push_back(ended.path);
  // After the third shot of three, `next` is 3 and the program ends; after the first it is 1 and
  // goes on.
  program.ending = program.next >= program.speeds.size();
}

void HostCore::advanceProgram(Clock::time_point now) {
  ProgramRun& program = *program_;
  const DeviceState state = device_.state();
  // Waits even when the program is ending, because setting the shutter speed back also needs a
  // camera that is no longer busy.
  if (state == DeviceState::Busy && now < program.readyBy) return;
  // Busy gets here only once the wait is over, while a lost connection ends the program at once.
  // The shot named is the one not yet begun: with `next` at 1 it is shot 2.
  if (!program.ending && state != DeviceState::Ready) {
    program.result.error =
        "shot " + std::to_string(program.next + 1) + " of " +
        std::to_string(program.speeds.size()) + " could not start: " +
        (state == DeviceState::Busy ? "the camera stayed busy" : "the camera is not connected");
    program.ending = true;
  }
  if (!program.ending) {
    if (std::string failed = nextBracketShot(); !failed.empty()) {
      program.result.error = failed;
      program.ending = true;
    } else {
      // The next shot is under way, and its end comes back through programShotEnded. Every other
      // path falls through to endProgram.
      return;
    }
  }
  endProgram();
}

std::string HostCore::restoreShutter() {
  ProgramRun& program = *program_;
  // Empty for a bulb exposure, which changes no shutter speed.
  if (program.restore.empty()) return {};
  const SettingResult back = device_.setSetting("shutterspeed", program.restore);
  if (back) return {};
  const std::string why =
      "the shutter speed could not be set back to " + program.restore + ": " + back.refusal;
  log_.warning(why);
  return why;
}

void HostCore::endProgram() {
  // The result is moved out first because it must outlive program_, which restoreShutter still
  // needs on the next line.
  ProgramResult result = std::move(program_->result);
  result.warning = restoreShutter();
  program_.reset();
  if (result.error.empty()) {
    log_.info("the program's " + std::to_string(result.pictures.size()) + " shot(s) are saved");
  } else {
    log_.error(result.error);
  }
  // Told last, with program_ already cleared, so a sink that starts another program from this call
  // does not find the old one running.
  if (programs_ != nullptr) programs_->programEnded(result);
}

// A file that is not a release's picture: a companion, a body shot, a file
// owed from before.
void HostCore::saveLater(const PictureFile& file) {
  const Saved saved = saveFile(file, false);
  // The reason is already in the log from saveFile, and the device has been told.
  if (!saved) return;
  log_.info("saved " + file.cameraPath + (file.takenOnBody ? " (taken on the camera)" : "") +
            " as " + saved.path);
}

HostCore::Saved HostCore::saveFile(const PictureFile& file, bool release) {
  // A new shot goes into the output directory under the next name the namer
  // gives; a file of a shot saved before goes beside it, under its name with
  // its own extension, in the shot's own directory. Never over an existing
  // name.
  const std::optional<ShotPlace>& shot = file.shot;
  const std::shared_ptr<const OutputDirectory> dir = shot ? shot->directory : outputDir_;
  const std::string what = file.cameraPath.empty() ? "the picture" : file.cameraPath;
  // Only a shot's own directory can be null, as outputDir_ is set from the constructor on; that is
  // why shot may be dereferenced here.
  if (!dir) {
    log_.error("could not save " + what + ": the directory of its shot, '" + shot->directoryPath +
               "', cannot be opened; it stays on the camera");
    device_.saveEnded(file, std::nullopt);
    return {};
  }
  std::optional<PictureNamer::Attempt> attempt;
  if (!shot) attempt.emplace(namer_.attemptFor(file, release));
  std::string stem;
  int suffix = 0;
  // Gives the next candidate each time it is called. For a file of an earlier shot these are
  // IMG_0007.jpg, IMG_0007-1.jpg, IMG_0007-2.jpg and so on. stem follows along, so after a success
  // it belongs to the name that was used.
  const auto nextName = [&] {
    if (attempt) {
      const std::string name = attempt->next();
      stem = attempt->stem();
      return name;
    }
    stem = suffix == 0 ? shot->stem : shot->stem + "-" + std::to_string(suffix);
    ++suffix;
    return stem + file.extension;
  };
  std::string why;
  // The picture comes either from an open file or from bytes in memory.
  const std::string name =
      file.contents ? dir->writeNewFile(nextName, file.contents->get(), why)
                    : dir->writeNewFile(nextName, file.bytes.data(), file.bytes.size(), why);
  if (name.empty()) {
    // Tells the namer that the name it gave out was not used. A file of an earlier shot has no
    // attempt to take back.
    if (attempt) namer_.notSaved(*attempt);
    log_.error("could not save " + what + " in '" + dir->path() + "': " + why +
               (file.cameraPath.empty() ? "" : "; it stays on the camera"));
    device_.saveEnded(file, std::nullopt);
    return {};
  }
  Saved saved;
  // A new shot's place records the stem that worked, with any suffix, so that files arriving later
  // for the same shot can be put beside it under the same name.
  saved.place = shot ? *shot : ShotPlace{attempt->number(), dir, dir->path(), stem};
  // A name's folders are written with '/', which Windows also takes; the
  // path reported is in the system's own separators.
  saved.path = (std::filesystem::path(dir->path()) / name).make_preferred().string();
  noteSaved(file, saved);
  // Written and synced: only now may the camera delete its copy.
  device_.saveEnded(file, saved.place);
  return saved;
}

void HostCore::noteSaved(const PictureFile& file, const Saved& saved) {
  if (shots_ == nullptr) return;
  // Kept for shots that are not whole yet; a device that never says so
  // must not make this grow without end.
  constexpr std::size_t kShotsKept = 1000;
  // The directory is part of the key because the same number can occur in more than one of them.
  const ShotKey key{saved.place.directoryPath, saved.place.number};
  // An entry is dropped only to make room for a new shot; another file for a shot already held
  // pushes nothing out.
  if (savedFiles_.size() >= kShotsKept && savedFiles_.count(key) == 0) {
    savedFiles_.erase(savedFiles_.begin());
  }
  SavedShot& shot = savedFiles_[key];
  shot.number = saved.place.number;
  shot.takenOnBody = shot.takenOnBody || file.takenOnBody;
  // The JPEG is the shot's picture, whichever of its files came first.
  const bool jpeg = file.extension == ".jpg" || file.extension == ".jpeg";
  // With a raw file saved first and the JPEG second, the JPEG's path still ends up in front; other
  // files keep the order of their arrival.
  shot.paths.insert(jpeg ? shot.paths.begin() : shot.paths.end(), saved.path);
}

void HostCore::tellSavedShots(const std::vector<ShotPlace>& places) {
  for (const ShotPlace& place : places) {
    const auto shot = savedFiles_.find({place.directoryPath, place.number});
    // Nothing is held for a shot that was dropped for room or had no file noted, and it is passed
    // over.
    if (shot == savedFiles_.end()) continue;
    SavedShot whole = std::move(shot->second);
    // Removed before the sink is called, so each entry is told once.
    savedFiles_.erase(shot);
    if (shots_ != nullptr) shots_->shotSaved(std::move(whole));
  }
}

}  // namespace oculatra::host
