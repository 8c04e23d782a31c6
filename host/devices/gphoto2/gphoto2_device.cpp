#include "gphoto2_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "camera_settings.h"
#include "file_kinds.h"
#include "posix_ipc.h"
#include "state_file.h"

namespace oculatra::gphoto2 {
namespace {

// How soon the camera's description is read again after it says a property
// changed (the battery, a dial turned).
constexpr std::chrono::seconds kDescribeAfterChange{2};

// Whether `fd` becomes readable by `until`.
bool readableBy(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd fd_{fd, POLLIN, 0};
    const int ready = poll(&fd_, 1, left < 0 ? 0 : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

bool readable(int fd) {
  return fd >= 0 && readableBy(fd, std::chrono::steady_clock::now());
}

// Each task of the worker: what the log says when the worker ends during
// it or misses its deadline, and how long it may take (for a transfer, a
// check or a delete: between two parts of its answer).
struct TaskRule {
  const char* ended;
  const char* late;
  std::chrono::milliseconds DeviceOptions::*timeout;
};

const TaskRule& ruleOf(Task task) {
  static const TaskRule kRules[] = {
      {"the camera worker ended", "the camera worker hung", &DeviceOptions::settingTimeout},
      {"the camera worker ended while opening the camera", "the camera did not open in time",
       &DeviceOptions::openTimeout},
      {"the camera worker ended during a setting", "the camera did not take a setting in time",
       &DeviceOptions::settingTimeout},
      {"the camera worker ended during the capture",
       "the camera did not finish the capture in time", &DeviceOptions::captureTimeout},
      {"the camera worker ended during a download", "the camera did not finish a download in time",
       &DeviceOptions::transferTimeout},
      {"the camera worker ended while deleting", "the camera did not delete in time",
       &DeviceOptions::transferTimeout},
      {"the camera worker ended while asking the camera for news",
       "the camera did not give its news in time", &DeviceOptions::eventTimeout},
      {"the camera worker ended during live view", "the camera's live view did not answer in time",
       &DeviceOptions::settingTimeout},
      {"the camera worker ended while ending live view",
       "the camera's live view did not end in time", &DeviceOptions::settingTimeout},
      {"the camera worker ended while listing the card", "the camera did not list its card in time",
       &DeviceOptions::eventTimeout},
      {"the camera worker ended while reading the camera's settings",
       "the camera did not give its settings in time", &DeviceOptions::eventTimeout},
  };
  return kRules[static_cast<int>(task)];
}

// A camera's name as a file name: letters, digits, '.', '-', the rest '_'.
std::string fileNameOf(const std::string& text) {
  std::string name;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return name.substr(0, 200);
}

}  // namespace

Next chooseNext(const IdleState& s) {
  if (!s.connected) return s.openDue ? Next::Open : Next::Nothing;
  if (s.releaseWaiting && !(s.fetchDue && s.fetchFirst)) return Next::Capture;
  if (s.endPreviewDue) return Next::EndPreview;
  if (s.fetchDue) return Next::Fetch;
  if (s.listing) return Next::List;
  if (s.frameDue && !s.frameJustRan) return Next::Frame;
  if (s.deletesDue) return Next::Delete;
  if (s.describeDue) return Next::Describe;
  if (s.checkDue) return Next::Check;
  return s.frameDue ? Next::Frame : Next::Nothing;
}

Gphoto2Device::Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker, host::Log& log,
                             std::unique_ptr<Hotplug> hotplug)
    : options_(std::move(options)),
      worker_(std::move(worker)),
      log_(log),
      hotplug_(std::move(hotplug)),
      reconnect_({options_.rescanInterval, options_.arrivalRetry, options_.firstRestartPause,
                  options_.lastRestartPause}),
      frames_(options_.liveViewFps) {
  startWorker(Clock::now());
}

Gphoto2Device::~Gphoto2Device() {
  // The worker closes the camera when its socket closes, which gives many
  // bodies their own controls and display back.
  worker_.stop(options_.closeTimeout);
}

void Gphoto2Device::startWorker(Clock::time_point now) {
  connected_ = false;
  pending_.reset();
  queued_.reset();
  worker_.reapEnded();
  if (worker_.unreaped() >= options_.maxStuckWorkers) {
    // Each is a process stuck in USB I/O; more of them help nobody.
    if (!stuckLogged_) {
      log_.error(std::to_string(worker_.unreaped()) +
                 " camera workers are stuck in the kernel after being ended: no new worker"
                 " until one of them is gone");
    }
    stuckLogged_ = true;
    reconnect_.lookAt(now + options_.firstRestartPause);
    return;
  }
  stuckLogged_ = false;
  std::string error;
  if (!worker_.start(error)) {
    log_.error("cannot start the camera worker: " + error);
    reconnect_.lookAt(now + options_.rescanInterval);
    return;
  }
  // The next service() asks it to open the camera.
  reconnect_.lookNow();
  log_.info("camera worker " + std::to_string(worker_.pid()) + " started");
}

// Whatever the worker was doing ends with it: a release fails, files being
// fetched or deleted are owed or saved again.
void Gphoto2Device::replaceWorker(const std::string& why, Clock::time_point now) {
  log_.warning(why + ": worker replaced");
  if (pending_ && pending_->task == Task::Describing && !describeBroken_) {
    describeBroken_ = true;
    log_.warning(
        "reading the camera's settings ended its worker: its settings are not read"
        " again, and the camera channel gives none");
  }
  const auto is = [](const std::optional<InFlight>& p, Task task) { return p && p->task == task; };
  // A queued release has not begun; a running one fails unless its picture is in.
  if ((is(pending_, Task::Capturing) && !pending_->reported) || is(queued_, Task::Capturing)) {
    failCapture("the camera hung");
  }
  if (is(pending_, Task::Setting) || is(queued_, Task::Setting)) {
    settingAnswer_ = Answer::Failed;
    settingNote_ = "the camera did not take it in time";
  }
  ledger_.workerEnded();
  worker_.kill();
  startWorker(now);
}

void Gphoto2Device::pauseWorker(const std::string& why, Clock::time_point now) {
  worker_.kill();
  connected_ = false;
  pending_.reset();
  queued_.reset();
  const std::chrono::milliseconds pause = reconnect_.workerDied(now);
  log_.warning(why + ": the next worker starts in " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) +
               " s");
}

bool Gphoto2Device::send(Task task, Request request, Clock::time_point now, posix::UniqueFd file,
                         std::string path) {
  std::vector<CardFile> deletes;
  if (const auto* remove = std::get_if<ask::Delete>(&request)) deletes = remove->files;
  if (const auto* capture = std::get_if<ask::Capture>(&request)) deletes = capture->deletes;
  if (!worker_.running() || !sendMessage(worker_.socket(), encode(std::move(request)), false)) {
    // A worker that died while idle, or does not read: another one now.
    replaceWorker("the camera worker is gone", now);
    return false;
  }
  InFlight& sent = (pending_ ? queued_ : pending_).emplace();
  sent.task = task;
  sent.began = now;  // a queued one begins when the one before it ends
  sent.deadline = now + options_.*ruleOf(task).timeout;
  sent.deletes = std::move(deletes);
  sent.file = std::move(file);
  sent.path = std::move(path);
  return true;
}

bool Gphoto2Device::receive(Clock::time_point now) {
  for (;;) {
    if (!worker_.running()) return false;
    Message message;
    const Received got = receiveMessage(worker_.socket(), message, false);
    if (got == Received::Nothing) return true;
    std::optional<Part> part;
    if (got == Received::Message) part = decodePart(std::move(message));
    if (part) {
      onPart(std::move(*part), now);
      continue;
    }
    const Task task = pending_ ? pending_->task : Task::Idle;
    if (got == Received::Closed && task == Task::Opening) {
      // A driver that crashes on this camera would crash every worker at once.
      pauseWorker(ruleOf(task).ended, now);
    } else {
      replaceWorker(
          got == Received::Closed ? ruleOf(task).ended : "the camera worker sent a bad message",
          now);
    }
    return false;
  }
}

void Gphoto2Device::onPart(Part part, Clock::time_point now) {
  if (!pending_) return;  // nothing asked: the next request's answer cannot come before it
  const Task task = pending_->task;
  // A long transfer or check shows its life with each part.
  if (task == Task::Fetching || task == Task::Deleting || task == Task::Checking ||
      task == Task::Listing) {
    pending_->deadline = now + options_.*ruleOf(task).timeout;
  }
  std::visit([this, now](const auto& told) { on(told, now); }, part);
}

void Gphoto2Device::on(const tell::Log& log, Clock::time_point) {
  log_.write(log.severity, log.line);
}

void Gphoto2Device::on(const tell::Announced& announced, Clock::time_point now) {
  if (options_.keepOnCard) {
    if (announced.origin == FileOrigin::Body) {
      log_.info(announced.path + " taken on the camera: kept on the card");
    }
    return;
  }
  log_.debug(announced.path + " announced");
  ledger_.announce(announced.path, announced.origin, comment_, now);
}

void Gphoto2Device::on(const tell::Downloading& downloading, Clock::time_point now) {
  // The download's own deadline, by its size, for a fetch; a capture keeps
  // its own unless the download needs longer.
  const auto takes = std::chrono::duration_cast<Clock::duration>(
      options_.downloadGrace +
      std::chrono::seconds(downloading.size /
                           std::max<std::uint64_t>(options_.slowestTransfer, 1)));
  InFlight& request = *pending_;
  if (request.task == Task::Fetching) request.deadline = now + takes;
  if (request.task == Task::Capturing) request.deadline = std::max(request.deadline, now + takes);
}

void Gphoto2Device::on(const tell::Fetched& fetched, Clock::time_point now) {
  const bool got = fetched.answer == Answer::Done;
  const bool gone = fetched.answer == Answer::Refused;
  InFlight& request = *pending_;
  if (request.task == Task::Capturing && !request.reported) {
    request.reported = true;
    if (!got) {
      ledger_.fetchFailed(fetched.path, gone, now);
      failCapture(fetched.note);
      return;
    }
    host::CapturedPicture capture;
    capture.outcome = host::CapturedPicture::Outcome::Downloaded;
    capture.picture = handOver(fetched.path, fetched.identity, std::move(request.file));
    news_.capture = std::move(capture);
    return;
  }
  // The file the fetch asked for, once: a fetch answers nothing else.
  if (request.task != Task::Fetching || fetched.path != request.path) return;
  request.path.clear();
  if (!got) {
    log_.warning(fetched.path + " could not be downloaded (" + fetched.note + ")" +
                 (gone ? ": it stays on the camera, no longer looked for" : ": tried again later"));
    ledger_.fetchFailed(fetched.path, gone, now);
    return;
  }
  news_.files.push_back(handOver(fetched.path, fetched.identity, std::move(request.file)));
}

void Gphoto2Device::on(const tell::Deleted& deleted, Clock::time_point) {
  // Refused: the card holds another file under the name, the saved one is
  // gone. Busy or gone with the camera: asked again. Else the camera would
  // not delete it: it stays on the card, known as saved.
  using Deleted = ShotLedger::Deleted;
  const Answer answer = deleted.answer;
  const bool again =
      answer == Answer::Busy || answer == Answer::Lost || answer == Answer::NotConnected;
  ledger_.deleteEnded(deleted.path, answer == Answer::Done      ? Deleted::Yes
                                    : answer == Answer::Refused ? Deleted::Gone
                                    : again                     ? Deleted::Again
                                                                : Deleted::Never);
  if (answer == Answer::Done) {
    log_.debug("deleted " + deleted.path + " from the camera");
  } else if (!again) {
    log_.warning(deleted.path + " stays on the camera: " + deleted.note);
  }
}

void Gphoto2Device::on(const tell::Folder& folder, Clock::time_point) {
  if (pending_->task == Task::Listing) listing_.folderFound(folder.path);
}

void Gphoto2Device::on(const tell::OnCard& file, Clock::time_point now) {
  if (pending_->task != Task::Listing) return;
  listing_.fileFound(file.path, file.time);
  // Which comment was set when it was taken is not known: none.
  switch (ledger_.listed(file.path, file.identity, file.time, std::string(), now)) {
    case ShotLedger::Listed::New:
      listing_.newFileFound();
      log_.info(file.path + " is on the camera and no host saved it: it is fetched");
      break;
    case ShotLedger::Listed::DeleteAgain:
      log_.info(file.path + " is on the camera still, after the camera said it had deleted it:" +
                " it is deleted again");
      break;
    case ShotLedger::Listed::StillThere:
      log_.warning(
          file.path + " is on the camera still, after " + std::to_string(ShotLedger::kDeleteTries) +
          " deletes the camera said it had done (write-protected?): it stays there, saved");
      break;
    case ShotLedger::Listed::Known:
      break;
  }
}

void Gphoto2Device::on(const tell::Opened& opened, Clock::time_point) {
  if (pending_->task == Task::Opening) pending_->opened = opened;
}

void Gphoto2Device::on(const tell::Frame& frame, Clock::time_point) {
  if (pending_->task == Task::Previewing) pending_->frameSize = frame.size;
}

void Gphoto2Device::on(const tell::End& end, Clock::time_point now) {
  // A capture, a check and a setting read the camera's events; the others do not.
  const Task task = pending_->task;
  const bool looked = task == Task::Capturing || task == Task::Checking || task == Task::Setting;
  ledger_.requestEnded(looked ? pending_->began : Clock::time_point::min());
  const InFlight ended = std::move(*pending_);
  // What it did not get to delete is deleted later.
  ledger_.deletesEnded(ended.deletes);
  // A request sent behind the one that ended runs now.
  pending_ = std::move(queued_);
  queued_.reset();
  if (pending_) {
    pending_->began = now;
    pending_->deadline = now + options_.*ruleOf(pending_->task).timeout + pending_->extra;
  }
  onEnd(end, ended, now);
}

void Gphoto2Device::onListingEnd(const tell::End& end) {
  if (end.answer != Answer::Done) {
    listing_.folderFailed();
    if (end.answer != Answer::Lost && end.answer != Answer::NotConnected) {
      log_.warning("a folder of the camera's card could not be listed: " + end.note);
    }
  }
  if (!listing_.takeEnded()) return;
  const bool first = !ledger_.mark().has_value();
  ledger_.cardListed(listing_.newest(), listing_.whole());
  log_.info("the camera's card holds " + std::to_string(listing_.files()) + " files" +
            (first                 ? ": what is added to it from now on is saved"
             : listing_.newFiles() ? ", " + std::to_string(listing_.newFiles()) + " of them new"
                                   : ", none of them new") +
            (listing_.whole() ? "" : " (not every folder could be listed)"));
}

host::PictureFile Gphoto2Device::handOver(const std::string& cameraPath, CardIdentity identity,
                                          posix::UniqueFd contents) {
  host::PictureFile file;
  file.contents = std::make_shared<posix::UniqueFd>(std::move(contents));
  file.extension = extensionOf(cameraPath);
  file.cameraPath = cameraPath;
  file.cameraName = cameraPath.substr(cameraPath.rfind('/') + 1);
  if (const host::ShotPlace* place = ledger_.placeFor(cameraPath)) file.shot = *place;
  const ShotLedger::File* entry = ledger_.find(cameraPath);
  file.takenOnBody = entry != nullptr && entry->origin == FileOrigin::Body;
  ledger_.handedOver(cameraPath, identity);
  return file;
}

void Gphoto2Device::noteLoss(Answer answer) {
  if (answer == Answer::Lost || answer == Answer::NotConnected) {
    if (connected_) log_.warning("the camera is gone: looking for it again");
    connected_ = false;
    reconnect_.lookNow();  // at once: it may be back already
    // A release waiting for the worker fails now, not at its limit.
    if (captureWaiting_) {
      captureWaiting_ = false;
      failCapture("the camera went away before the release: no picture was taken");
    }
  }
}

void Gphoto2Device::on(const tell::Setting& setting, Clock::time_point) {
  reading_.settings.push_back(setting.setting);
}

void Gphoto2Device::on(const tell::Storage& storage, Clock::time_point) {
  reading_.storages.push_back(storage.storage);
}

void Gphoto2Device::on(const tell::Described& described, Clock::time_point) {
  reading_.lens = described.lens;
  reading_.battery = described.battery;
  reading_.bulb = described.bulb;
  // "75%", "75": a percent; "Full", "Low": the camera's own word only.
  char* end = nullptr;
  const long percent = std::strtol(described.battery.c_str(), &end, 10);
  if (!described.battery.empty() && end != described.battery.c_str() &&
      (*end == '\0' || (*end == '%' && end[1] == '\0')) && percent >= 0 && percent <= 100) {
    reading_.batteryPercent = static_cast<int>(percent);
  }
}

void Gphoto2Device::on(const tell::Changed&, Clock::time_point now) {
  // Read again soon, but not all the time for a camera that reports its
  // properties without end.
  nextDescribe_ = std::min(nextDescribe_, now + kDescribeAfterChange);
}

void Gphoto2Device::onDescribeEnd(const tell::End& end, Clock::time_point now) {
  (void)now;  // the next reading is due from when this one was asked, or sooner after a change
  host::CameraDescription read = std::exchange(reading_, {});
  if (end.answer != Answer::Done || !connected_) return;
  read.model = model_;
  read.serial = serial_;
  if (!description_ || !host::sameDescription(*description_, read)) {
    description_ = std::move(read);
    ++descriptionVersion_;
  }
}

void Gphoto2Device::forgetDescription() {
  reading_ = {};
  describeDue_ = false;
  nextDescribe_ = Clock::time_point::max();
  if (description_) {
    description_.reset();
    ++descriptionVersion_;
  }
}

std::optional<host::CameraDescription> Gphoto2Device::describe() const {
  if (!connected_) return std::nullopt;
  if (describeBroken_ && !description_) {
    host::CameraDescription known;
    known.model = model_;
    known.serial = serial_;
    return known;
  }
  return description_;
}

void Gphoto2Device::onEnd(const tell::End& end, const InFlight& ended, Clock::time_point now) {
  switch (ended.task) {
    case Task::Opening: {
      connected_ = end.answer == Answer::Done && !ended.opened.model.empty();
      if (connected_) {
        model_ = ended.opened.model;
        serial_ = ended.opened.serial;
        liveUnsupported_ = false;  // this camera may have live view
        previewing_ = false;
        reconnect_.connected();
        nextEvents_ = now + options_.eventInterval;
        log_.info("connected: " + end.note);
        describeDue_ = true;
        loadLedger(ended.opened.model, ended.opened.serial);
        // What the card holds that no host heard of is fetched too.
        if (!options_.keepOnCard) listing_.start();
      } else {
        reconnect_.noCamera(now);
        if (end.note != lastNote_) {
          log_.info("no camera connected yet" + (end.note.empty() ? "" : ": " + end.note));
        }
      }
      lastNote_ = connected_ ? std::string() : end.note;
      return;
    }
    case Task::Setting:
      settingAnswer_ = end.answer;
      settingNote_ = end.note;
      describeDue_ = true;
      break;
    case Task::Describing:
      onDescribeEnd(end, now);
      break;
    case Task::Capturing:
      if (!ended.reported) {
        if (end.answer == Answer::Done && options_.keepOnCard) {
          host::CapturedPicture capture;
          capture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
          news_.capture = std::move(capture);
        } else {
          failCapture(end.answer == Answer::Done ? "the camera gave no picture"
                      : end.note.empty()         ? "the camera refused"
                                                 : end.note);
        }
      }
      nextEvents_ = now + options_.eventInterval;
      // What could not be saved before is tried again with a release.
      ledger_.retryNow(now);
      fetchBeforeCapture_ = true;
      lastCapture_ = now;
      describeDue_ = true;  // its battery and card
      break;
    case Task::Fetching:
      // Ended without the file: it stays owed.
      if (!ended.path.empty()) ledger_.fetchFailed(ended.path, false, now);
      break;
    case Task::Deleting:
      break;
    case Task::Checking:
      nextEvents_ = now + options_.eventInterval;
      break;
    case Task::Listing:
      onListingEnd(end);
      break;
    case Task::Previewing:
      onPreviewEnd(end, ended.frameSize, now);
      break;
    case Task::EndingPreview:
      previewing_ = false;
      if (end.answer != Answer::Done)
        log_.warning("the camera's live view did not end: " + end.note);
      break;
    case Task::Idle:
      break;
  }
  noteLoss(end.answer);
  if (!connected_) forgetDescription();
  if (!connected_ && liveWanted_) tellLiveViewProblem("Camera is not connected");
}

bool Gphoto2Device::setLiveView(bool on) {
  liveWanted_ = on;
  liveProblemTold_.clear();
  if (!on) {
    endPreviewDue_ = previewing_;
    return true;
  }
  if (liveUnsupported_) return false;
  frames_.start();
  if (!connected_) tellLiveViewProblem("Camera is not connected");
  return true;
}

void Gphoto2Device::tellLiveViewProblem(const std::string& why) {
  if (why == liveProblemTold_) return;  // once, not at every try
  liveProblemTold_ = why;
  news_.liveViewProblem = why;
}

bool Gphoto2Device::framing() const {
  return liveWanted_ && !liveUnsupported_;
}

bool Gphoto2Device::previewDue(Clock::time_point now) const {
  return framing() && frames_.due(now);
}

void Gphoto2Device::sendPreview(Clock::time_point now) {
  if (previewFile_.get() < 0) {
    previewFile_ = posix::UniqueFd(memfd_create("oculatra-live-view", MFD_CLOEXEC));
    if (previewFile_.get() < 0) {
      log_.error(std::string("no file for live-view frames: ") + std::strerror(errno));
      liveUnsupported_ = true;
      tellLiveViewProblem("The host cannot take live-view frames");
      return;
    }
  }
  frames_.asked(now);
  send(Task::Previewing,
       ask::Preview{posix::UniqueFd(fcntl(previewFile_.get(), F_DUPFD_CLOEXEC, 0))}, now);
}

void Gphoto2Device::onPreviewEnd(const tell::End& end, std::uint64_t frameSize,
                                 Clock::time_point now) {
  frames_.answered();
  if (end.answer == Answer::Refused) {
    liveUnsupported_ = true;
    log_.info("the camera has no live view" + (end.note.empty() ? "" : ": " + end.note));
    if (liveWanted_) tellLiveViewProblem("This camera has no live view");
    return;
  }
  if (end.answer != Answer::Done || frameSize == 0 || frameSize > (16u << 20)) {
    if (end.answer != Answer::Lost && end.answer != Answer::NotConnected) {
      log_.debug("no live-view frame: " + (end.note.empty() ? "the camera gave none" : end.note));
      frames_.failed(now);
    }
    return;
  }
  previewing_ = true;
  auto jpeg = std::make_shared<std::vector<unsigned char>>(frameSize);
  if (!posix::preadAll(previewFile_.get(), jpeg->data(), jpeg->size())) return;
  if (!liveWanted_) return;
  liveProblemTold_.clear();
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  news_.frame = host::LiveFrame{
      std::move(jpeg), std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()};
}

void Gphoto2Device::failCapture(const std::string& why) {
  host::CapturedPicture capture;
  capture.note = why;
  news_.capture = std::move(capture);
}

host::CameraDevice::Identity Gphoto2Device::identity() const {
  if (!connected_) return {};
  return {model_, serial_};
}

host::DeviceState Gphoto2Device::state() {
  if (!connected_) return host::DeviceState::NotConnected;
  const auto capturing = [](const std::optional<InFlight>& p) {
    return p && p->task == Task::Capturing;
  };
  const bool busy = captureWaiting_ || (capturing(pending_) && !pending_->reported) ||
                    capturing(queued_) || news_.capture.has_value();
  return busy ? host::DeviceState::Busy : host::DeviceState::Ready;
}

bool Gphoto2Device::yieldsToNext() const {
  // After a capture, a file owed goes first: one fetch a release keeps a
  // body shooting RAW+JPEG without a pause from piling its RAWs up.
  const bool owed = ledger_.nextFetch(Clock::now()).has_value();
  return pending_ && !queued_ &&
         (pending_->task == Task::Deleting ||
          (pending_->task == Task::Capturing && pending_->reported && !owed));
}

bool Gphoto2Device::settle(Clock::time_point until) {
  while (pending_ && !yieldsToNext() && worker_.running()) {
    if (!readableBy(worker_.socket(), until)) return false;
    if (!receive(Clock::now())) return false;
  }
  return connected_ && worker_.running() && !queued_;
}

std::optional<std::string> Gphoto2Device::awaitSetting(Request request) {
  const Clock::time_point until = Clock::now() + options_.settingTimeout;
  if (state() == host::DeviceState::NotConnected) return "Camera is not connected";
  if (state() != host::DeviceState::Ready) return "Camera is busy";
  // Downloads may outlast a setting's wait: they go on, and the setting is refused.
  if (!settle(until)) return "the camera is busy with a transfer: try again";
  settingAnswer_.reset();
  if (!send(Task::Setting, std::move(request), Clock::now())) return "the camera worker is gone";
  while (!settingAnswer_) {
    if (!readableBy(worker_.socket(), until)) {
      replaceWorker(ruleOf(Task::Setting).late, Clock::now());
      return "the camera did not take it in time";
    }
    if (!receive(Clock::now())) return "the camera worker is gone";
  }
  if (*settingAnswer_ == Answer::Done) return std::nullopt;
  return settingNote_.empty() ? std::string("the camera refused it") : settingNote_;
}

bool Gphoto2Device::setting(Control control, std::int32_t step, std::int32_t& remembered) {
  if (awaitSetting(ask::Set{control, step})) return false;
  remembered = step;
  // Told at once, as a setting by name is; the camera's own reading follows.
  if (description_) {
    for (host::CameraSetting& seed : description_->settings) {
      const bool zoom = seed.name == "zoom";
      const bool shutter = seed.name.rfind("shutterspeed", 0) == 0;
      const Control of = zoom ? Control::Zoom : shutter ? Control::Shutter : Control::Aperture;
      if (seed.steps == host::CameraSetting::Steps::None || of != control) continue;
      if (const std::optional<std::string> value = host::valueOfStep(seed, step)) {
        seed.value = *value;
        ++descriptionVersion_;
      }
      break;
    }
  }
  return true;
}

host::SettingResult Gphoto2Device::setSetting(const std::string& name, const std::string& value) {
  if (!connected_) return {"Camera is not connected"};
  if (!description_) {
    return {describeBroken_ ? "the camera's settings cannot be read"
                            : "the camera's settings are not read yet: try again"};
  }
  const host::CameraSetting* setting = host::findSetting(*description_, name);
  if (std::string refusal = host::refusalFor(setting, name, value); !refusal.empty()) {
    return {refusal};
  }
  // A value the block's steps reach goes as its step, so that a worker that
  // replaces this one sets it again.
  if (const std::optional<std::int32_t> step = host::stepOf(*setting, value)) {
    const bool zoom = setting->steps == host::CameraSetting::Steps::ByRange || name == "zoom";
    const bool shutter = !zoom && name.rfind("shutterspeed", 0) == 0;
    const Control control = zoom ? Control::Zoom : shutter ? Control::Shutter : Control::Aperture;
    std::int32_t& remembered = zoom ? zoom_ : shutter ? shutter_ : aperture_;
    if (const std::optional<std::string> refused = awaitSetting(ask::Set{control, *step})) {
      return {*refused};
    }
    remembered = *step;
  } else if (const std::optional<std::string> refused = awaitSetting(ask::Configure{name, value})) {
    return {*refused};
  }
  // Told at once; the camera's own reading follows.
  if (host::CameraSetting* mine = host::findSetting(*description_, name)) {
    mine->value = value;
    ++descriptionVersion_;
  }
  return {};
}

bool Gphoto2Device::setZoom(std::int32_t step) {
  return setting(Control::Zoom, step, zoom_);
}

bool Gphoto2Device::setShutter(std::int32_t step) {
  return setting(Control::Shutter, step, shutter_);
}

bool Gphoto2Device::setAperture(std::int32_t step) {
  return setting(Control::Aperture, step, aperture_);
}

std::string Gphoto2Device::startBulb(std::chrono::milliseconds exposure) {
  if (!connected_) return "Camera is not connected";
  if (state() != host::DeviceState::Ready) return "Camera is busy";
  if (!description_ || !description_->bulb) return "This camera has no bulb";
  bulb_ = exposure;
  if (startCapture()) return {};
  bulb_ = std::chrono::milliseconds(0);
  return "no file for the picture";
}

bool Gphoto2Device::startCapture() {
  if (state() != host::DeviceState::Ready) return false;
  if (!pending_ || yieldsToNext()) return sendCapture(Clock::now());
  captureWaiting_ = true;  // after what the worker does now
  captureAskedAt_ = Clock::now();
  return true;
}

posix::UniqueFd Gphoto2Device::newDownloadFile(std::string& why) {
  if (downloads_ != nullptr) return downloads_->newDownloadFile(why);
  posix::UniqueFd file(memfd_create("oculatra-download", MFD_CLOEXEC));
  if (file.get() < 0) why = std::strerror(errno);
  return file;
}

bool Gphoto2Device::sendCapture(Clock::time_point now) {
  captureWaiting_ = false;
  ask::Capture request;
  request.keepOnCard = options_.keepOnCard;
  const std::chrono::milliseconds bulb = std::exchange(bulb_, std::chrono::milliseconds(0));
  request.bulbMs = static_cast<std::int32_t>(bulb.count());
  request.comment = comment_;
  // Deleted while the worker waits for the picture's companions, when the
  // camera never idles long enough for them.
  if (ledger_.deletable() >= options_.deleteBacklog) {
    request.deletes = ledger_.takeDeletes(kMaxDeletes);
  }
  posix::UniqueFd file;
  if (!options_.keepOnCard) {
    std::string why;
    file = newDownloadFile(why);
    if (file.get() < 0) {
      log_.error("no file for the picture: " + why);
      ledger_.deletesEnded(request.deletes);
      return false;
    }
    request.file = posix::UniqueFd(fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!send(Task::Capturing, std::move(request), now, std::move(file))) return false;
  // The shutter stays open for the exposure on top of the capture's time.
  InFlight& sent = queued_ ? *queued_ : *pending_;
  sent.extra = bulb;
  sent.deadline += bulb;
  return true;
}

void Gphoto2Device::saveEnded(const host::PictureFile& file,
                              const std::optional<host::ShotPlace>& saved) {
  ledger_.saveEnded(file.cameraPath, saved, Clock::now());
  // On disk before the save is told to anyone: a host stopped from now on
  // does not fetch the file again.
  storeLedger();
}

std::vector<int> Gphoto2Device::eventFds() const {
  std::vector<int> fds;
  if (worker_.socket() >= 0) fds.push_back(worker_.socket());
  if (hotplug_ != nullptr && hotplug_->fd() >= 0) fds.push_back(hotplug_->fd());
  return fds;
}

Gphoto2Device::Clock::time_point Gphoto2Device::wakeAt() const {
  // A shot that becomes whole is told then, and a waiting release given up,
  // whatever the worker does.
  const Clock::time_point releaseGivenUp =
      captureWaiting_ ? captureAskedAt_ + options_.releaseStartLimit : Clock::time_point::max();
  return std::min({ledger_.nextWholeAt(), releaseGivenUp, workWakeAt()});
}

Gphoto2Device::Clock::time_point Gphoto2Device::workWakeAt() const {
  if (news_.capture || !news_.files.empty()) return Clock::time_point::min();
  if (!worker_.running()) return reconnect_.nextLook();
  if (pending_) return pending_->deadline;
  if (captureWaiting_) return Clock::time_point::min();
  if (!connected_) return reconnect_.nextLook();
  const Clock::time_point deletes =
      ledger_.deletable() > 0 ? lastCapture_ + options_.deleteQuiet : Clock::time_point::max();
  const Clock::time_point frame = framing() ? frames_.next() : Clock::time_point::max();
  const Clock::time_point listing =
      listing_.running() ? Clock::time_point::min() : Clock::time_point::max();
  const Clock::time_point describe = describeBroken_ ? Clock::time_point::max()
                                     : describeDue_  ? Clock::time_point::min()
                                                     : nextDescribe_;
  return std::min({nextEvents_, ledger_.nextFetchAt(), deletes, listing, describe,
                   endPreviewDue_ ? Clock::time_point::min() : frame});
}

void Gphoto2Device::lookSoon(Clock::time_point now) {
  log_.debug("a USB device was plugged in");
  reconnect_.usbArrived(now, !connected_ && !pending_);
}

IdleState Gphoto2Device::idleState(Clock::time_point now) const {
  IdleState idle;
  idle.connected = connected_;
  idle.openDue = reconnect_.due(now);
  idle.releaseWaiting = captureWaiting_;
  idle.fetchDue = !options_.keepOnCard && ledger_.nextFetch(now).has_value();
  idle.fetchFirst = fetchBeforeCapture_;
  idle.endPreviewDue = endPreviewDue_;
  idle.listing = listing_.running();
  idle.frameDue = previewDue(now);
  idle.frameJustRan = frames_.justRan();
  // Deletes wait a moment after a capture, so that a release that follows
  // finds the worker free, unless the card fills meanwhile.
  idle.deletesDue =
      !options_.keepOnCard && ledger_.deletable() > 0 &&
      (now - lastCapture_ >= options_.deleteQuiet || ledger_.deletable() >= options_.deleteBacklog);
  idle.checkDue = now >= nextEvents_;
  idle.describeDue = !describeBroken_ && (describeDue_ || now >= nextDescribe_);
  return idle;
}

void Gphoto2Device::startNext(Clock::time_point now) {
  const IdleState idle = idleState(now);
  const Next next = chooseNext(idle);
  if (idle.connected && next != Next::Capture) fetchBeforeCapture_ = false;
  // Past the frame that waited: the next one goes first again.
  if (next == Next::Delete || next == Next::Check || next == Next::Nothing ||
      (next == Next::Frame && idle.frameJustRan)) {
    frames_.otherWorkWent();
  }
  switch (next) {
    case Next::Nothing:
      return;
    case Next::Open:
      // The settings the host remembers, and the camera it had.
      send(Task::Opening, ask::Open{zoom_, shutter_, aperture_, model_}, now);
      return;
    case Next::Capture:
      if (!sendCapture(now)) failCapture("no file for the picture");
      return;
    case Next::EndPreview:
      endPreviewDue_ = false;
      send(Task::EndingPreview, ask::EndPreview{}, now);
      return;
    case Next::Fetch:
      return sendFetch(*ledger_.nextFetch(now), now);
    case Next::List:
      send(Task::Listing, ask::List{listing_.next()}, now);
      return;
    case Next::Frame:
      return sendPreview(now);
    case Next::Delete:
      return sendDeletes(now);
    case Next::Describe:
      describeDue_ = false;
      reading_ = {};
      nextDescribe_ = now + options_.describeInterval;
      send(Task::Describing, ask::Describe{}, now);
      return;
    case Next::Check:
      send(Task::Checking, ask::Events{}, now);
      return;
  }
}

void Gphoto2Device::sendFetch(const ShotLedger::File& owed, Clock::time_point now) {
  std::string why;
  posix::UniqueFd file = newDownloadFile(why);
  if (file.get() < 0) {
    log_.error("no file to download " + owed.cameraPath + " into: " + why);
    ledger_.fetchFailed(owed.cameraPath, false, now);
    return;
  }
  ledger_.fetching(owed.cameraPath);
  // The comment of the shot's time, however late it comes.
  ask::Fetch fetch{owed.cameraPath, owed.comment,
                   posix::UniqueFd(fcntl(file.get(), F_DUPFD_CLOEXEC, 0))};
  send(Task::Fetching, std::move(fetch), now, std::move(file), owed.cameraPath);
}

void Gphoto2Device::sendDeletes(Clock::time_point now) {
  // In live view one file at a time, between frames: a batch would hold
  // the frames up for as long as the card takes.
  send(Task::Deleting, ask::Delete{ledger_.takeDeletes(framing() ? 1 : kMaxDeletes)}, now);
}

host::DeviceNews Gphoto2Device::service(Clock::time_point now) {
  worker_.reapEnded();
  if (hotplug_ != nullptr && readable(hotplug_->fd()) && hotplug_->takeArrivals()) lookSoon(now);
  if (worker_.running() && receive(now) && pending_ && now >= pending_->deadline) {
    replaceWorker(ruleOf(pending_->task).late, now);
  }
  if (captureWaiting_ && now - captureAskedAt_ >= options_.releaseStartLimit) {
    captureWaiting_ = false;
    failCapture("the camera was not free for the release within " +
                std::to_string(options_.releaseStartLimit.count() / 1000) +
                " s: no picture was taken");
  }
  if (!worker_.running()) {
    if (reconnect_.due(now)) startWorker(now);
  } else if (!pending_ && !news_.capture && news_.files.empty()) {
    // Files handed over now are saved before the next request: their
    // deletes go with the others, their shot's number is known.
    startNext(now);
  }
  news_.shotsSaved = ledger_.takeSavedShots(now);
  storeLedger();
  return std::exchange(news_, {});
}

void Gphoto2Device::loadLedger(const std::string& model, const std::string& serial) {
  const std::string id = fileNameOf(serial.empty() ? model : model + "-" + serial);
  if (id == cameraId_) return;  // the same camera: its ledger goes on
  storeLedger();
  cameraId_ = id;
  ledger_ = ShotLedger();
  journal_.reset();
  if (options_.stateDir.empty()) return;
  std::string text, why;
  if (!host::readStateFile(options_.stateDir, "owed-" + id, text, why)) {
    log_.error("the files owed by the camera from before cannot be read: " + why);
  }
  ledger_ = ShotLedger::fromText(text, Clock::now());
  journal_.emplace(options_.stateDir, "owed-" + id);
  if (!text.empty()) compactLedger();  // its history goes
  if (!ledger_.empty()) {
    log_.info(std::to_string(ledger_.size()) +
              " files owed from before are fetched again from the camera or deleted from it");
  }
}

void Gphoto2Device::compactLedger() {
  std::string why;
  ledger_.takeJournal();
  journalLines_ = ledger_.records();
  tellStored(journal_->replace(ledger_.text(), why), why);
}

void Gphoto2Device::storeLedger() {
  const std::string lines = ledger_.takeJournal();
  if (lines.empty() || !journal_) return;
  journalLines_ += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  // The whole ledger in place of its history once that is long: each
  // change costs a line, and the file stays in proportion to the ledger.
  if (journalLines_ > 4 * ledger_.records() + 256) return compactLedger();
  std::string why;
  tellStored(journal_->append(lines, why), why);
}

void Gphoto2Device::tellStored(bool stored, const std::string& why) {
  if (!stored && !storeFailing_) {
    log_.warning("the files owed by the camera are not kept on disk: " + why);
  }
  if (stored && storeFailing_) log_.info("the files owed by the camera are kept on disk again");
  storeFailing_ = !stored;
}

}  // namespace oculatra::gphoto2
