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

// Reads `size` bytes, waiting until `until` at the most.
bool readUntil(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point until) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd fd_{fd, POLLIN, 0};
    const int ready = poll(&fd_, 1, left < 0 ? 0 : static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, bytes, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readable(int fd) {
  pollfd fd_{fd, POLLIN, 0};
  return fd >= 0 && poll(&fd_, 1, 0) > 0;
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

}  // namespace

Gphoto2Device::Gphoto2Device(DeviceOptions options, WorkerProcess::Main worker)
    : options_(std::move(options)), worker_(std::move(worker)) {
  startWorker();
}

Gphoto2Device::~Gphoto2Device() {
  // The worker closes the camera when its socket closes, which gives many
  // bodies their own controls and display back.
  worker_.stop(options_.closeTimeout);
}

void Gphoto2Device::startWorker() {
  connected_ = false;
  pending_ = false;
  std::string error;
  if (!worker_.start(error)) {
    log("cannot start the camera worker: " + error);
    nextOpen_ = Clock::now() + options_.redetectInterval;
    return;
  }
  nextOpen_ = Clock::time_point::min();
  log("camera worker " + std::to_string(worker_.pid()) + " started");
  service(Clock::now());  // asks it to open the camera
}

void Gphoto2Device::replaceWorker(const std::string& why) {
  log(why + ": worker replaced");
  worker_.kill();
  startWorker();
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
  for (std::string& line : lines(answer.log)) log(std::move(line));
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
    if (connected_) log("the camera is gone: looking for it again");
    connected_ = false;
    nextOpen_ = Clock::time_point::min();  // at once: it may be back already
  }
}

host::DeviceState Gphoto2Device::state() {
  if (!connected_) return host::DeviceState::NotConnected;
  return pending_ ? host::DeviceState::Busy : host::DeviceState::Ready;
}

bool Gphoto2Device::setting(Op op, std::int32_t step, std::int32_t& remembered) {
  if (state() != host::DeviceState::Ready || !send(op, step)) return false;
  Reply reply;
  if (!receive(reply, Clock::now() + options_.settingTimeout)) {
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

bool Gphoto2Device::startCapture(const std::string& comment) {
  if (state() != host::DeviceState::Ready || !send(Op::Capture, options_.keepOnCard, comment)) {
    return false;
  }
  pending_ = true;
  pendingOp_ = Op::Capture;
  deadline_ = Clock::now() + options_.captureTimeout;
  return true;
}

void Gphoto2Device::removeFromCamera(const host::PictureFile& saved) {
  if (saved.cameraPath.empty() || state() != host::DeviceState::Ready) return;
  if (!send(Op::Delete, 0, saved.cameraPath)) return;
  Reply reply;
  if (!receive(reply, Clock::now() + options_.settingTimeout)) {
    replaceWorker("the camera did not delete " + saved.cameraPath + " in time");
    return;
  }
  note(reply);
  if (reply.answer.answer != Answer::Done) {
    log(saved.cameraPath + " stays on the camera: " + reply.answer.note);
  }
}

Gphoto2Device::Clock::time_point Gphoto2Device::wakeAt() const {
  if (!worker_.running()) return nextOpen_;
  if (pending_) return deadline_;
  return connected_ ? Clock::time_point::max() : nextOpen_;
}

std::optional<host::CapturedPicture> Gphoto2Device::service(Clock::time_point now) {
  worker_.reapEnded();
  if (!worker_.running()) {
    if (now >= nextOpen_) startWorker();  // which asks it to open the camera
    return std::nullopt;
  }
  if (!pending_) {
    if (readable(worker_.socket())) {  // nothing was asked: the worker is gone
      replaceWorker("the camera worker ended");
      return std::nullopt;
    }
    if (!connected_ && now >= nextOpen_ && send(Op::Open, 0)) {
      pending_ = true;
      pendingOp_ = Op::Open;
      deadline_ = now + options_.openTimeout;
    }
    return std::nullopt;
  }
  const bool answered = readable(worker_.socket());
  if (!answered && now < deadline_) return std::nullopt;
  pending_ = false;
  if (pendingOp_ == Op::Capture) return endCapture(answered, now);

  Reply reply;
  if (!answered || !receive(reply, now + std::chrono::seconds(1))) {
    replaceWorker(answered ? "the camera worker ended while opening the camera"
                           : "the camera did not open in time");
    return std::nullopt;
  }
  const std::string note = reply.answer.note;
  connected_ = reply.answer.answer == Answer::Done;
  if (connected_) {
    model_ = reply.answer.model;
    log("connected: " + note);
  } else {
    nextOpen_ = now + options_.redetectInterval;
    if (note != lastNote_) log("no camera connected yet" + (note.empty() ? "" : ": " + note));
  }
  lastNote_ = connected_ ? std::string() : note;
  return std::nullopt;
}

std::optional<host::CapturedPicture> Gphoto2Device::endCapture(bool answered,
                                                               Clock::time_point now) {
  host::CapturedPicture picture;
  Reply reply;
  if (!answered || !receive(reply, now + std::chrono::seconds(1))) {
    replaceWorker(answered ? "the camera worker ended during the capture"
                           : "the camera did not finish the capture in time");
    picture.note = "the camera hung";
    return picture;
  }
  note(reply);
  const std::string note = reply.answer.note;
  if (reply.answer.answer != Answer::Done) {
    picture.note = note.empty() ? "the camera refused" : note;
    return picture;
  }
  if (options_.keepOnCard) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    return picture;
  }
  std::vector<host::PictureFile> release;
  for (auto& [header, bytes] : reply.files) {
    host::PictureFile file{std::move(bytes), extensionOf(header.cameraPath), header.cameraPath};
    (header.origin == FileOrigin::Earlier ? picture.earlier : release).push_back(std::move(file));
  }
  arrangeRelease(std::move(release), picture);
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  if (picture.picture.bytes.empty()) {
    picture.outcome = host::CapturedPicture::Outcome::Failed;
    picture.note = "the camera gave no picture";
  }
  return picture;
}

std::string Gphoto2Device::takeLogLine() {
  if (log_.empty()) return {};
  std::string line = std::move(log_.front());
  log_.pop_front();
  return line;
}

}  // namespace oculatra::gphoto2
