#include "gphoto2_device.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_ipc.h"

namespace oculatra::gphoto2 {
namespace {

constexpr int kWorkerFd = 3;

int millisecondsLeft(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Gphoto2Device::Gphoto2Device(DeviceOptions options) : options_(std::move(options)) {
  startWorker();
}

Gphoto2Device::~Gphoto2Device() {
  stopWorker();
}

void Gphoto2Device::startWorker() {
  int pair[2];
  nextOpen_ = Clock::now() + options_.redetectInterval;  // the next try, should this fail
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log(std::string("cannot start the camera worker: ") + std::strerror(errno));
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the host's stays open in the worker (its lock least of all),
    // and the worker ends with the host.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(pair[1], kWorkerFd) < 0) _exit(1);
    close_range(kWorkerFd + 1, ~0U, 0);
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    runCameraWorker(kWorkerFd, options_.selection);
  }
  close(pair[1]);
  socket_ = posix::UniqueFd(pair[0]);
  if (pid < 0) {
    socket_ = posix::UniqueFd();
    log(std::string("cannot start the camera worker: ") + std::strerror(errno));
    return;
  }
  worker_ = pid;
  connected_ = false;
  pending_ = false;
  nextOpen_ = Clock::time_point::min();
  log("camera worker " + std::to_string(pid) + " started");
  service(Clock::now());  // asks it to open the camera
}

void Gphoto2Device::stopWorker() {
  socket_ = posix::UniqueFd();
  if (worker_ > 0) {
    kill(worker_, SIGKILL);
    while (waitpid(worker_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  worker_ = -1;
  connected_ = false;
  pending_ = false;
}

bool Gphoto2Device::send(Op op, std::int32_t argument, const std::string& comment) {
  WorkerRequest request{};
  request.op = op;
  request.argument = argument;
  request.zoom = zoom_;
  request.shutter = shutter_;
  request.aperture = aperture_;
  std::snprintf(request.comment, sizeof request.comment, "%s", comment.c_str());
  if (socket_.get() >= 0 && posix::sendAll(socket_.get(), &request, sizeof request)) return true;
  // A worker that died while idle: another one is started at the next look.
  log("the camera worker is gone: another one follows");
  stopWorker();
  nextOpen_ = Clock::now() + options_.redetectInterval;
  return false;
}

bool Gphoto2Device::receive(WorkerAnswer& answer, std::vector<unsigned char>& payload,
                            std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  pollfd fd{socket_.get(), POLLIN, 0};
  int ready;
  do {
    ready = poll(&fd, 1, millisecondsLeft(until));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || !posix::receiveAll(socket_.get(), &answer, sizeof answer)) return false;
  answer.note[sizeof answer.note - 1] = '\0';
  answer.extension[sizeof answer.extension - 1] = '\0';
  answer.rawExtension[sizeof answer.rawExtension - 1] = '\0';
  // The worker writes its answer whole; the payload follows at once.
  payload.resize(std::size_t(answer.pictureSize) + answer.rawSize);
  return posix::receiveAll(socket_.get(), payload.data(), payload.size());
}

host::DeviceState Gphoto2Device::state() {
  if (!connected_) return host::DeviceState::NotConnected;
  return pending_ ? host::DeviceState::Busy : host::DeviceState::Ready;
}

bool Gphoto2Device::setting(Op op, std::int32_t step, std::int32_t& remembered) {
  if (state() != host::DeviceState::Ready || !send(op, step)) return false;
  WorkerAnswer answer{};
  std::vector<unsigned char> payload;
  if (!receive(answer, payload, options_.settingTimeout)) {
    log("the camera did not take a setting in time: worker replaced");
    stopWorker();
    startWorker();
    return false;
  }
  if (answer.answer == Answer::NotConnected) connected_ = false;
  if (answer.answer != Answer::Done) return false;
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

Gphoto2Device::Clock::time_point Gphoto2Device::wakeAt() const {
  if (socket_.get() < 0) return nextOpen_;
  if (pending_) return deadline_;
  return connected_ ? Clock::time_point::max() : nextOpen_;
}

std::optional<host::CapturedPicture> Gphoto2Device::service(Clock::time_point now) {
  if (socket_.get() < 0) {
    if (now >= nextOpen_) startWorker();  // which asks it to open the camera
    return std::nullopt;
  }
  if (!pending_) {
    pollfd fd{socket_.get(), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0) {  // nothing was asked: the worker is gone
      log("the camera worker ended: worker replaced");
      stopWorker();
      startWorker();
      return std::nullopt;
    }
    if (!connected_ && now >= nextOpen_ && send(Op::Open, 0)) {
      pending_ = true;
      pendingOp_ = Op::Open;
      deadline_ = now + options_.openTimeout;
    }
    return std::nullopt;
  }
  pollfd fd{socket_.get(), POLLIN, 0};
  const bool answered = poll(&fd, 1, 0) > 0;
  if (!answered && now < deadline_) return std::nullopt;

  const Op op = pendingOp_;
  WorkerAnswer answer{};
  std::vector<unsigned char> payload;
  const bool whole = answered && receive(answer, payload, std::chrono::milliseconds(0));
  pending_ = false;
  if (!whole) {
    const char* what = op == Op::Capture ? "capture" : "opening of the camera";
    log(std::string(answered ? "the camera worker ended during the "
                             : "the camera did not finish the ") +
        what + (answered ? "" : " in time") + ": worker replaced");
    stopWorker();
    startWorker();
    if (op != Op::Capture) return std::nullopt;
    host::CapturedPicture failed;
    failed.note = "the camera hung";
    return failed;
  }
  const std::string note = answer.note;
  if (op == Op::Open) {
    connected_ = answer.answer == Answer::Done;
    if (connected_) {
      log("connected: " + note);
    } else {
      nextOpen_ = now + options_.redetectInterval;
      if (note != lastNote_) log("no camera connected yet" + (note.empty() ? "" : ": " + note));
    }
    lastNote_ = note;
    return std::nullopt;
  }
  host::CapturedPicture picture;
  if (answer.answer == Answer::NotConnected) connected_ = false;
  if (answer.answer != Answer::Done) {
    picture.note = note.empty() ? "the camera refused" : note;
    return picture;
  }
  if (options_.keepOnCard) {
    picture.outcome = host::CapturedPicture::Outcome::KeptOnCard;
    return picture;
  }
  picture.outcome = host::CapturedPicture::Outcome::Downloaded;
  picture.bytes.assign(payload.begin(), payload.begin() + answer.pictureSize);
  picture.extension = answer.extension;
  picture.rawBytes.assign(payload.begin() + answer.pictureSize, payload.end());
  picture.rawExtension = answer.rawExtension;
  if (picture.bytes.empty()) {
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
