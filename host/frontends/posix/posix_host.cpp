#include "posix_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera_identity.h"
#include "command_channel.h"
#include "control_channel.h"
#include "control_wire.h"
#include "event_loop.h"
#include "live_channel.h"
#include "live_view_wire.h"
#include "log_sink.h"
#include "on_saved_runner.h"
#include "picture_numbers.h"
#include "pictures_directory.h"
#include "posix_ipc.h"
#include "request_reader.h"
#include "unique_fd.h"
#include "user_pictures.h"

namespace oculatra::host {
namespace {

using Clock = std::chrono::steady_clock;

class Mapping {
 public:
  Mapping(int fd, std::size_t size)
      : size_(size), view_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) {}
  ~Mapping() {
    if (view_ != MAP_FAILED) munmap(view_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  CommandBlock* block() const {
    return view_ == MAP_FAILED ? nullptr : static_cast<CommandBlock*>(view_);
  }

 private:
  std::size_t size_;
  void* view_;
};

// The socket path is removed when the host stops, on every path.
class ListeningSocket {
 public:
  ListeningSocket(posix::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  ~ListeningSocket() { unlink(path_.c_str()); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int get() const { return fd_.get(); }

 private:
  posix::UniqueFd fd_;
  std::string path_;
};

int fail(const char* program, const std::string& message) {
  LogSink::startupError(program, message);
  return 1;
}

// Why neither runtime directory can be used, and what helps.
std::string runtimeDirProblem(uid_t user) {
  char fallback[posix::kPathCapacity];
  if (!posix::fallbackRuntimeDir(fallback, sizeof fallback, user)) {
    return "no private runtime directory";
  }
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string message = "no private runtime directory: XDG_RUNTIME_DIR ";
  message += xdg == nullptr
                 ? std::string("is not set")
                 : "(" + std::string(xdg) + ") is not a directory of yours with mode 0700";
  message += ", and ";
  struct stat st;
  if (lstat(fallback, &st) != 0) {
    message += std::string(fallback) + " cannot be made (" + std::strerror(errno) + ")";
  } else {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    const char* kind = S_ISDIR(st.st_mode)   ? "a directory"
                       : S_ISLNK(st.st_mode) ? "a link"
                                             : "a file";
    message += std::string(fallback) + " is " + kind + " of uid " + std::to_string(st.st_uid) +
               " with mode " + mode + "; it must be a directory of uid " + std::to_string(user) +
               " with mode 0700";
  }
  return message +
         ". Set XDG_RUNTIME_DIR to a directory of your own with mode 0700 (or remove the one"
         " above, if it is not in use) and start again.";
}

std::optional<ListeningSocket> listenOn(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // A socket left by a host that crashed: we hold the lock, so nobody uses it.
  unlink(path.c_str());
  const mode_t previous = umask(077);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(previous);
  if (bound != 0 || listen(fd.get(), 64) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return std::optional<ListeningSocket>(std::in_place, std::move(fd), path);
}

class Host {
 public:
  Host(HostCore& core, CommandBlock& block, const HostSettings& settings, std::uint32_t messageId,
       Log& log)
      : core_(core), block_(block), messageId_(messageId), rules_(settings, log) {}

  // One request, answered with the handler's result.
  Verdict answer(Request& request) {
    posix::MessageResult result{0};
    if (request.message.messageId == messageId_ && request.message.window == kBroadcastWindow) {
      const Verdict verdict = rules_.next();
      if (verdict == Verdict::Hang) held_ = std::move(request.connection);
      if (verdict != Verdict::Answer) return verdict;
      core_.handle(block_);
      result.handled = 1;
    }
    // A window of ours it is not, or another message: not handled. The reply
    // is four bytes into an empty socket buffer: it never has to wait.
    posix::sendAll(request.connection.get(), &result, sizeof result);
    return Verdict::Answer;
  }

 private:
  HostCore& core_;
  CommandBlock& block_;
  std::uint32_t messageId_;
  FaultRules rules_;
  posix::UniqueFd held_;  // the unanswered connection of a host that went silent
};

// The clients' requests: the listening socket and the connections whose
// request is still coming, answered in the order they are complete.
class ClientRequests final : public EventSource {
 public:
  ClientRequests(Host& host, int listenFd, uid_t user, Log& log, EventLoop& loop)
      : host_(host), listenFd_(listenFd), reader_(user, log), log_(log), loop_(loop) {}

  void appendPollFds(std::vector<pollfd>& fds) const override {
    if (!answering_) return;
    fds.push_back({accepting(Clock::now()) ? listenFd_ : -1, POLLIN, 0});
    reader_.appendPollFds(fds);
  }
  Clock::time_point wakeAt() const override {
    if (!answering_) return Clock::time_point::max();
    const Clock::time_point paused = reader_.acceptPausedUntil();
    return std::min(reader_.nextDeadline(),
                    accepting(Clock::now()) ? Clock::time_point::max() : paused);
  }
  void service(const pollfd* fds, Clock::time_point now) override {
    if (!answering_) return;
    try {
      reader_.service(fds + 1, now, complete_);
      if (fds[0].revents & POLLIN) reader_.acceptOne(listenFd_, now, complete_);
      for (Request& request : complete_) {
        const Verdict verdict = host_.answer(request);
        if (verdict == Verdict::Stop) loop_.stop(0);
        if (verdict == Verdict::Hang) {
          answering_ = false;
          break;
        }
      }
    } catch (const std::exception& error) {
      // Out of memory: the clients of this round are dropped, the host goes on.
      log_.error(std::string("answering clients failed: ") + error.what());
    }
    complete_.clear();
  }

 private:
  bool accepting(Clock::time_point now) const { return now >= reader_.acceptPausedUntil(); }

  Host& host_;
  int listenFd_;
  RequestReader reader_;
  Log& log_;
  EventLoop& loop_;
  std::vector<Request> complete_;
  bool answering_ = true;
};

// The core and its camera device: the device's descriptors (a worker's
// answer, a USB device plugged in), the core's wake time and its turn, which
// hands the device what the block asked for and the block what the device did.
class CoreTurns final : public EventSource {
 public:
  CoreTurns(HostCore& core, CameraDevice& device, CommandBlock& block, const LiveChannel& live,
            std::string runtimeDir)
      : core_(core), device_(device), block_(block), live_(live), dir_(std::move(runtimeDir)) {}
  ~CoreTurns() override { posix::writeCameraIdentity(dir_, {}); }
  void appendPollFds(std::vector<pollfd>& fds) const override {
    for (const int fd : device_.eventFds()) fds.push_back({fd, POLLIN, 0});
  }
  Clock::time_point wakeAt() const override { return core_.wakeAt(); }
  void service(const pollfd*, Clock::time_point now) override {
    core_.setLiveViewWanted(live_.wanted(now));
    core_.service(block_, now);
    // Which camera is connected, for whoever lists the user's cameras.
    const CameraDevice::Identity connected = device_.identity();
    const posix::CameraIdentity identity{connected.model, connected.serial};
    if (identity != told_ && posix::writeCameraIdentity(dir_, identity)) told_ = identity;
  }

 private:
  HostCore& core_;
  CameraDevice& device_;
  CommandBlock& block_;
  const LiveChannel& live_;
  const std::string dir_;
  posix::CameraIdentity told_;
};

// The log's batch of debug lines, written when it is due.
class LogFlushes final : public EventSource {
 public:
  explicit LogFlushes(LogSink& log) : log_(log) {}
  void appendPollFds(std::vector<pollfd>&) const override {}
  Clock::time_point wakeAt() const override { return log_.due(); }
  void service(const pollfd*, Clock::time_point now) override { log_.flushIfDue(now); }

 private:
  LogSink& log_;
};

// How long a stopping host waits for a program run after a shot: with the
// camera worker's close, within the service manager's 10 s.
constexpr std::chrono::seconds kOnSavedStopGrace{5};

// Answers until a signal stops the host; returns its exit status.
int serve(Host& host, HostCore& core, CameraDevice& device, CommandBlock& block, int signalFd,
          int listenFd, LiveChannel& live, ControlChannel& control, OnSavedRunner* onSaved,
          uid_t user, LogSink& log, const std::string& runtimeDir) {
  EventLoop loop(signalFd, log);
  ClientRequests requests(host, listenFd, user, log, loop);
  CoreTurns turns(core, device, block, live, runtimeDir);
  LogFlushes flushes(log);
  // Viewers and clients first; then the core, which saves what they asked
  // for; then the program after a shot, for the shots the core just told.
  loop.add(live);
  loop.add(control);
  loop.add(requests);
  loop.add(turns);
  if (onSaved != nullptr) loop.add(*onSaved);
  loop.add(flushes);
  return loop.run();
}

}  // namespace

int runPosixHost(const char* programName, const HostSettings& settings,
                 const DeviceFactory& makeDevice) {
  // A named camera's host says which it is in every line: "Oculatra@left".
  const std::string label =
      settings.name.empty() ? std::string(programName) : programName + ("@" + settings.name);
  const char* program = label.c_str();
  std::string onSavedProgram;
  if (!settings.onSaved.empty()) {
    std::string why;
    onSavedProgram = findProgram(settings.onSaved, why);
    if (onSavedProgram.empty()) return fail(program, "--on-saved: " + why);
  }
  const uid_t user = geteuid();
  char dir[posix::kPathCapacity];
  char socketPath[posix::kPathCapacity];
  if (!posix::privateRuntimeDir(dir, sizeof dir, user))
    return fail(program, runtimeDirProblem(user));
  if (!settings.name.empty() &&
      !posix::cameraRuntimeDir(settings.name.c_str(), true, dir, sizeof dir, user)) {
    return fail(program, std::string("the camera's directory ") + dir + "/" +
                             posix::kCameraDirPrefix + settings.name +
                             " is not usable (foreign, open to others, or not a directory)");
  }
  char livePath[posix::kPathCapacity];
  char controlPath[posix::kPathCapacity];
  if (!posix::endpointPath(dir, kMessageName, "", socketPath, sizeof socketPath) ||
      !posix::endpointPath(dir, posix::kLiveViewName, posix::kLiveViewSuffix, livePath,
                           sizeof livePath) ||
      !posix::endpointPath(dir, posix::kControlName, posix::kControlSuffix, controlPath,
                           sizeof controlPath)) {
    return fail(program, std::string("the runtime directory's path is too long: ") + dir);
  }
  // One host per camera: the lock is held on the camera's runtime directory
  // itself, which a temporary-files cleaner skips while it is locked (a lock
  // file of its own would age and be removed under a running host).
  posix::UniqueFd lock(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.get() < 0)
    return fail(program, std::string("cannot open ") + dir + ": " + std::strerror(errno));
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(program, "another host is already running");

  const PicturesDirectory pictures(settings.outputDir);
  if (pictures.path().empty()) return fail(program, "cannot create an output directory");

  posix::UniqueFd section(posix::openPrivateSection(dir, kSectionName, kBlockSize, user));
  if (section.get() < 0) {
    return fail(program,
                "the shared block is not usable (foreign, open to others, too small, or no room"
                " for it)");
  }
  Mapping mapping(section.get(), kBlockSize);
  if (mapping.block() == nullptr) return fail(program, "cannot map the shared block");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  posix::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) return fail(program, "cannot watch for signals");

  std::string error;
  std::optional<ListeningSocket> listener = listenOn(socketPath, error);
  if (!listener) return fail(program, std::string("cannot listen on ") + socketPath + ": " + error);
  std::optional<ListeningSocket> liveListener = listenOn(livePath, error);
  if (!liveListener)
    return fail(program, std::string("cannot listen on ") + livePath + ": " + error);
  std::optional<ListeningSocket> controlListener = listenOn(controlPath, error);
  if (!controlListener)
    return fail(program, std::string("cannot listen on ") + controlPath + ": " + error);

  std::string why;
  std::optional<OutputDirectory> output = OutputDirectory::open(pictures.path(), why);
  if (!output) return fail(program, "output directory " + why);

  LogSink log(program, {settings.verbose, stderrIsJournal()});
  std::unique_ptr<CameraDevice> device = makeDevice(log);
  if (!device) return fail(program, "cannot start the camera device");
  const std::string stateDir = hostStateDir(settings.name);
  if (stateDir.empty()) {
    log.warning(
        "no directory for the host's state (neither $XDG_STATE_HOME nor a home"
        " directory): nothing it owes or numbers is kept across restarts");
  }
  PictureNumbers numbers(stateDir, log);
  FileNamePattern filename = settings.filename;
  filename.setHostName(settings.name.empty() ? "camera" : settings.name);
  HostCore core(*device, std::move(*output), log, settings.faults,
                PictureNamer(filename, &numbers));
  LiveChannel live(liveListener->get(), user, log);
  core.showLiveViewTo(&live);
  ControlChannel control(controlListener->get(), user, core, log);
  std::optional<OnSavedRunner> onSaved;
  if (!onSavedProgram.empty()) {
    onSaved.emplace(onSavedProgram, settings.onSavedTimeout, log);
    core.tellSavedShotsTo(&*onSaved);
  }
  Host host(core, *mapping.block(), settings, posix::messageIdFor(kMessageName), log);
  std::printf("%s ready: output directory %s\n", program, pictures.path().c_str());
  std::fflush(stdout);
  const int status = serve(host, core, *device, *mapping.block(), signalFd.get(), listener->get(),
                           live, control, onSaved ? &*onSaved : nullptr, user, log, dir);
  if (onSaved) onSaved->finish(kOnSavedStopGrace);
  return status;
}

}  // namespace oculatra::host
