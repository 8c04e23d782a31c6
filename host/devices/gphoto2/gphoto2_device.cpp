#include "gphoto2_device.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "downloads.h"
#include "posix_ipc.h"

namespace oculatra::gphoto2 {
namespace {

// Bounds on what a worker may claim to send.
constexpr std::uint32_t kMaxFiles = 64;
constexpr std::uint32_t kMaxFileBytes = 1u << 30;
// Time for a capture's files to cross the socket once the answer has begun.
constexpr std::chrono::seconds kPayloadTime{30};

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

// Reads `size` bytes, waiting until `until` at the most.
bool readUntil(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point until) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    if (!readableBy(fd, until)) return false;
    const ssize_t n = recv(fd, bytes, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The worker has closed its end: it ended (or was killed).
bool peerClosed(int fd) {
  char byte;
  return fd >= 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::vector<std::string> lines(const char* text) {
  std::vector<std::string> out;
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      if (!line.empty()) out.push_back(std::move(line));
      line.clear();
    } else {
      line += *c;
    }
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

// The worker's log lines lead with their severity's digit.
void logWorkerLines(host::Log& log, const char* text) {
  for (std::string& line : lines(text)) {
    host::Severity severity = host::Severity::Info;
    if (line[0] >= '0' && line[0] <= '9') {
      const int level = line[0] - '0';
      severity = level <= 3   ? host::Severity::Error
                 : level == 4 ? host::Severity::Warning
                 : level == 7 ? host::Severity::Debug
                              : host::Severity::Info;
      line.erase(0, 1);
    }
    log.write(severity, line);
  }
}

host::PictureFile pictureFile(const FileHeader& header, std::vector<unsigned char> bytes) {
  return {std::move(bytes), extensionOf(header.cameraPath), header.cameraPath};
}

host::CapturedPicture failedCapture(const std::string& why) {
  host::CapturedPicture picture;
  picture.note = why;
  return picture;
}

}  // namespace

Gphoto2Device::Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker, host::Log& log,
                             std::unique_ptr<Hotplug> hotplug)
    : options_(std::move(options)),
      worker_(std::move(worker)),
      log_(log),
      hotplug_(std::move(hotplug)),
      restartPause_(options_.firstRestartPause) {
  startWorker(Clock::now());
}

Gphoto2Device::~Gphoto2Device() {
  // The worker closes the camera when its socket closes, which gives many
  // bodies their own controls and display back.
  worker_.stop(options_.closeTimeout);
}

void Gphoto2Device::startWorker(Clock::time_point now) {
  connected_ = false;
  pending_ = false;
  worker_.reapEnded();
  if (worker_.unreaped() >= options_.maxStuckWorkers) {
    // Each is a process stuck in USB I/O; more of them help nobody.
    if (!stuckLogged_) {
      log_.error(std::to_string(worker_.unreaped()) +
                 " camera workers are stuck in the kernel after being ended: no new worker"
                 " until one of them is gone");
    }
    stuckLogged_ = true;
    nextOpen_ = now + options_.firstRestartPause;
    return;
  }
  stuckLogged_ = false;
  std::string error;
  if (!worker_.start(error)) {
    log_.error("cannot start the camera worker: " + error);
    nextOpen_ = now + options_.rescanInterval;
    return;
  }
  // The next service() asks it to open the camera.
  nextOpen_ = Clock::time_point::min();
  log_.info("camera worker " + std::to_string(worker_.pid()) + " started");
}

void Gphoto2Device::replaceWorker(const std::string& why) {
  log_.warning(why + ": worker replaced");
  worker_.kill();
  startWorker(Clock::now());
}

void Gphoto2Device::pauseWorker(const std::string& why, Clock::time_point now) {
  worker_.kill();
  connected_ = false;
  pending_ = false;
  nextOpen_ = now + restartPause_;
  log_.warning(
      why + ": the next worker starts in " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(restartPause_).count()) +
      " s");
  restartPause_ = std::min(restartPause_ * 2, options_.lastRestartPause);
}

bool Gphoto2Device::send(Op op, std::int32_t argument, const std::string& text) {
  WorkerRequest request{};
  request.op = op;
  request.argument = argument;
  request.zoom = zoom_;
  request.shutter = shutter_;
  request.aperture = aperture_;
  std::snprintf(op == Op::Delete ? request.cameraPath : request.comment,
                op == Op::Delete ? sizeof request.cameraPath : sizeof request.comment, "%s",
                text.c_str());
  std::snprintf(request.model, sizeof request.model, "%s", model_.c_str());
  if (worker_.running() && posix::sendAll(worker_.socket(), &request, sizeof request)) return true;
  // A worker that died while idle: another one is started now.
  replaceWorker("the camera worker is gone");
  return false;
}

bool Gphoto2Device::receive(Reply& reply, Clock::time_point until) {
  const int fd = worker_.socket();
  if (fd < 0 || !readUntil(fd, &reply.answer, sizeof reply.answer, until)) return false;
  WorkerAnswer& answer = reply.answer;
  answer.note[sizeof answer.note - 1] = '\0';
  answer.model[sizeof answer.model - 1] = '\0';
  answer.log[sizeof answer.log - 1] = '\0';
  logWorkerLines(log_, answer.log);
  if (answer.fileCount > kMaxFiles) return false;
  // The worker writes its answer whole: the files follow at once.
  const Clock::time_point payloadUntil = std::max(until, Clock::now() + kPayloadTime);
  for (std::uint32_t i = 0; i < answer.fileCount; ++i) {
    FileHeader header{};
    if (!readUntil(fd, &header, sizeof header, payloadUntil) || header.size > kMaxFileBytes) {
      return false;
    }
    header.cameraPath[sizeof header.cameraPath - 1] = '\0';
    std::vector<unsigned char> bytes(header.size);
    if (!readUntil(fd, bytes.data(), bytes.size(), payloadUntil)) return false;
    reply.files.emplace_back(header, std::move(bytes));
  }
  return true;
}

void Gphoto2Device::note(const Reply& reply) {
  if (reply.answer.answer == Answer::Lost || reply.answer.answer == Answer::NotConnected) {
    if (connected_) log_.warning("the camera is gone: looking for it again");
    connected_ = false;
    nextOpen_ = Clock::time_point::min();  // at once: it may be back already
  }
}

host::DeviceState Gphoto2Device::state() {
  if (!connected_) return host::DeviceState::NotConnected;
  const bool working = (pending_ && pendingOp_ != Op::Events) || captureWaiting_;
  return working ? host::DeviceState::Busy : host::DeviceState::Ready;
}

bool Gphoto2Device::settleEvents(Clock::time_point until) {
  if (!pending_ || pendingOp_ != Op::Events) return true;
  // Downloads may outlast a setting's wait: the check goes on, to its own deadline.
  if (!readableBy(worker_.socket(), until)) return false;
  pending_ = false;
  endEvents(true, Clock::now());
  return connected_;
}

bool Gphoto2Device::setting(Op op, std::int32_t step, std::int32_t& remembered) {
  const Clock::time_point until = Clock::now() + options_.settingTimeout;
  if (state() != host::DeviceState::Ready || !settleEvents(until) || !send(op, step)) return false;
  Reply reply;
  if (!receive(reply, until)) {
    replaceWorker(peerClosed(worker_.socket()) ? "the camera worker ended during a setting"
                                               : "the camera did not take a setting in time");
    return false;
  }
  note(reply);
  if (reply.answer.answer != Answer::Done) return false;
  remembered = step;
  return true;
}

bool Gphoto2Device::setZoom(std::int32_t step) {
  return setting(Op::SetZoom, step, zoom_);
}

bool Gphoto2Device::setShutter(std::int32_t step) {
  return setting(Op::SetShutter, step, shutter_);
}

bool Gphoto2Device::setAperture(std::int32_t step) {
  return setting(Op::SetAperture, step, aperture_);
}

bool Gphoto2Device::startCapture() {
  if (state() != host::DeviceState::Ready) return false;
  if (pending_) {  // a check for body shots: the capture follows it
    captureWaiting_ = true;
    return true;
  }
  return sendCapture(Clock::now());
}

bool Gphoto2Device::sendCapture(Clock::time_point now) {
  if (!send(Op::Capture, options_.keepOnCard, comment_)) return false;
  pending_ = true;
  pendingOp_ = Op::Capture;
  deadline_ = now + options_.captureTimeout;
  return true;
}

void Gphoto2Device::removeFromCamera(const host::PictureFile& saved) {
  const Clock::time_point until = Clock::now() + options_.settingTimeout;
  if (saved.cameraPath.empty() || !connected_ || !settleEvents(until) || pending_) return;
  if (!send(Op::Delete, 0, saved.cameraPath)) return;
  Reply reply;
  if (!receive(reply, until)) {
    replaceWorker("the camera did not delete " + saved.cameraPath + " in time");
    return;
  }
  note(reply);
  if (reply.answer.answer != Answer::Done) {
    log_.warning(saved.cameraPath + " stays on the camera: " + reply.answer.note);
  }
}

std::vector<int> Gphoto2Device::eventFds() const {
  std::vector<int> fds;
  if (worker_.socket() >= 0) fds.push_back(worker_.socket());
  if (hotplug_ != nullptr && hotplug_->fd() >= 0) fds.push_back(hotplug_->fd());
  return fds;
}

Gphoto2Device::Clock::time_point Gphoto2Device::wakeAt() const {
  if (!bodyShots_.empty()) return Clock::time_point::min();
  if (!worker_.running()) return nextOpen_;
  if (pending_) return deadline_;
  if (captureWaiting_) return Clock::time_point::min();
  return connected_ ? nextEvents_ : nextOpen_;
}

void Gphoto2Device::lookSoon(Clock::time_point now) {
  log_.debug("a USB device was plugged in");
  quickLooks_ = 3;
  if (!connected_ && !pending_) nextOpen_ = now;
}

host::DeviceNews Gphoto2Device::service(Clock::time_point now) {
  host::DeviceNews news;
  // Body shots first, alone: the host saves them and lets the camera delete
  // them before the worker is asked anything else.
  if (!bodyShots_.empty()) {
    news.bodyShots.swap(bodyShots_);
    return news;
  }
  worker_.reapEnded();
  if (hotplug_ != nullptr && readable(hotplug_->fd()) && hotplug_->takeArrivals()) lookSoon(now);
  if (!pending_ && worker_.running() && readable(worker_.socket())) {
    replaceWorker("the camera worker ended");  // nothing was asked
  }
  if (captureWaiting_ && !pending_) {
    captureWaiting_ = false;
    if (!connected_ || !sendCapture(now)) news.capture = failedCapture("the camera is gone");
    return news;
  }
  if (!worker_.running()) {
    if (now >= nextOpen_) startWorker(now);
    return news;
  }
  if (!pending_) {
    if (!connected_ && now >= nextOpen_ && send(Op::Open, 0)) {
      pending_ = true;
      pendingOp_ = Op::Open;
      deadline_ = now + options_.openTimeout;
    } else if (connected_ && now >= nextEvents_ &&
               send(Op::Events, options_.keepOnCard, comment_)) {
      pending_ = true;
      pendingOp_ = Op::Events;
      deadline_ = now + options_.eventTimeout;
    }
    return news;
  }
  const bool answered = readable(worker_.socket());
  if (!answered && now < deadline_) return news;
  pending_ = false;
  if (pendingOp_ == Op::Capture) {
    news.capture = endCapture(answered, now);
  } else if (pendingOp_ == Op::Events) {
    endEvents(answered, now);
    news.bodyShots.swap(bodyShots_);
  } else {
    endOpen(answered, now);
  }
  return news;
}

bool Gphoto2Device::receiveEnded(bool answered, Clock::time_point now, Reply& reply,
                                 const char* ended, const char* late) {
  if (answered && receive(reply, now + std::chrono::seconds(1))) return true;
  replaceWorker(answered ? ended : late);
  return false;
}

void Gphoto2Device::keepBodyShots(std::vector<host::PictureFile> files) {
  for (host::BodyShot& shot : arrangeBodyShots(std::move(files))) {
    bodyShots_.push_back(std::move(shot));
  }
}

void Gphoto2Device::endOpen(bool answered, Clock::time_point now) {
  Reply reply;
  if (answered && !receive(reply, now + std::chrono::seconds(1))) {
    // A driver that crashes on this camera would crash every worker at once.
    pauseWorker("the camera worker ended while opening the camera", now);
    return;
  }
  if (!answered) {
    replaceWorker("the camera did not open in time");
    return;
  }
  const std::string note = reply.answer.note;
  connected_ = reply.answer.answer == Answer::Done;
  if (connected_) {
    model_ = reply.answer.model;
    restartPause_ = options_.firstRestartPause;
    quickLooks_ = 0;
    nextEvents_ = now + options_.eventInterval;
    log_.info("connected: " + note);
  } else {
    const bool quick = quickLooks_ > 0;
    if (quick) --quickLooks_;
    nextOpen_ = now + (quick ? options_.arrivalRetry : options_.rescanInterval);
    if (note != lastNote_) log_.info("no camera connected yet" + (note.empty() ? "" : ": " + note));
  }
  lastNote_ = connected_ ? std::string() : note;
}

void Gphoto2Device::endEvents(bool answered, Clock::time_point now) {
  Reply reply;
  if (!receiveEnded(answered, now, reply,
                    "the camera worker ended while asking the camera for news",
                    "the camera did not give its news in time")) {
    return;
  }
  note(reply);
  nextEvents_ = now + options_.eventInterval;
  std::vector<host::PictureFile> files;
  for (auto& [header, bytes] : reply.files) files.push_back(pictureFile(header, std::move(bytes)));
  keepBodyShots(std::move(files));
}

std::optional<host::CapturedPicture> Gphoto2Device::endCapture(bool answered,
                                                               Clock::time_point now) {
  Reply reply;
  if (!receiveEnded(answered, now, reply, "the camera worker ended during the capture",
                    "the camera did not finish the capture in time")) {
    return failedCapture("the camera hung");
  }
  note(reply);
  nextEvents_ = now + options_.eventInterval;
  const std::string note = reply.answer.note;
  if (reply.answer.answer != Answer::Done) {
    return failedCapture(note.empty() ? "the camera refused" : note);
  }
  host::CapturedPicture picture;
  std::vector<host::PictureFile> release, bodyShots;
  for (auto& [header, bytes] : reply.files) {
    host::PictureFile file = pictureFile(header, std::move(bytes));
    (header.origin == FileOrigin::Earlier    ? picture.earlier
     : header.origin == FileOrigin::BodyShot ? bodyShots
                                             : release)
        .push_back(std::move(file));
  }
  keepBodyShots(std::move(bodyShots));  // taken on the body during the capture: after it
  if (options_.keepOnCard) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    return picture;
  }
  arrangeRelease(std::move(release), picture);
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  if (picture.picture.bytes.empty()) {
    picture.outcome = host::CapturedPicture::Outcome::Failed;
    picture.note = "the camera gave no picture";
  }
  return picture;
}

}  // namespace oculatra::gphoto2
