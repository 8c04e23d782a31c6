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

#include "command_channel.h"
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

int pollTimeoutMs(Clock::time_point until, Clock::time_point now) {
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// How long a stopping host waits for a program run after a shot: with the
// camera worker's close, within the service manager's 10 s.
constexpr std::chrono::seconds kOnSavedStopGrace{5};

// Answers until a signal stops the host; returns its exit status.
int serve(Host& host, HostCore& core, CameraDevice& device, CommandBlock& block, int signalFd,
          int listenFd, LiveChannel& live, OnSavedRunner* onSaved, uid_t user, LogSink& log) {
  RequestReader reader(user, log);
  std::vector<pollfd> fds;
  std::vector<Request> complete;
  bool answering = true;
  for (;;) {
    Clock::time_point now = Clock::now();
    core.setLiveViewWanted(live.wanted(now));
    core.service(block, now);
    log.flushIfDue(now);

    // 0: signals, then the device's, the listener and the waiting connections.
    fds.assign({{signalFd, POLLIN, 0}});
    for (const int fd : device.eventFds()) fds.push_back({fd, POLLIN, 0});
    const std::size_t liveAt = fds.size();
    live.appendPollFds(fds);
    const std::size_t onSavedAt = fds.size();
    if (onSaved != nullptr) {
      onSaved->tick(now);  // a run for the shots just saved starts now
      onSaved->appendPollFds(fds);
    }
    const std::size_t listenAt = fds.size();
    Clock::time_point wakeAt = std::min({core.wakeAt(), log.due(), live.wakeAt(),
                                         onSaved ? onSaved->wakeAt() : Clock::time_point::max()});
    if (answering) {
      const bool accepting = now >= reader.acceptPausedUntil();
      fds.push_back({accepting ? listenFd : -1, POLLIN, 0});
      reader.appendPollFds(fds);
      wakeAt = std::min({wakeAt, reader.nextDeadline(),
                         accepting ? Clock::time_point::max() : reader.acceptPausedUntil()});
    }
    if (poll(fds.data(), fds.size(), pollTimeoutMs(wakeAt, now)) < 0 && errno != EINTR) {
      log.error("poll failed");
      return 1;
    }
    if (fds[0].revents & POLLIN) break;
    now = Clock::now();
    live.service(fds.data() + liveAt, now);
    if (onSaved != nullptr) onSaved->service(fds.data() + onSavedAt, now);
    if (!answering) continue;

    try {
      reader.service(fds.data() + listenAt + 1, now, complete);
      if (fds[listenAt].revents & POLLIN) reader.acceptOne(listenFd, now, complete);
      for (Request& request : complete) {
        const Verdict verdict = host.answer(request);
        if (verdict == Verdict::Stop) return 0;
        if (verdict == Verdict::Hang) {
          answering = false;
          break;
        }
      }
    } catch (const std::exception& error) {
      // Out of memory: the clients of this round are dropped, the host goes on.
      log.error(std::string("answering clients failed: ") + error.what());
    }
    complete.clear();
  }
  log.info("stopped");
  return 0;
}

}  // namespace

int runPosixHost(const char* program, const HostSettings& settings,
                 const DeviceFactory& makeDevice) {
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
  char livePath[posix::kPathCapacity];
  if (!posix::endpointPath(dir, kMessageName, "", socketPath, sizeof socketPath) ||
      !posix::endpointPath(dir, posix::kLiveViewName, posix::kLiveViewSuffix, livePath,
                           sizeof livePath)) {
    return fail(program, std::string("the runtime directory's path is too long: ") + dir);
  }
  // One host per user: the lock is held on the runtime directory itself,
  // which a temporary-files cleaner skips while it is locked (a lock file of
  // its own would age and be removed under a running host).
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

  std::string why;
  std::optional<OutputDirectory> output = OutputDirectory::open(pictures.path(), why);
  if (!output) return fail(program, "output directory " + why);

  LogSink log(program, {settings.verbose, stderrIsJournal()});
  std::unique_ptr<CameraDevice> device = makeDevice(log);
  if (!device) return fail(program, "cannot start the camera device");
  const std::string stateDir = hostStateDir();
  if (stateDir.empty()) {
    log.warning(
        "no directory for the host's state (neither $XDG_STATE_HOME nor a home"
        " directory): nothing it owes or numbers is kept across restarts");
  }
  PictureNumbers numbers(stateDir, log);
  HostCore core(*device, std::move(*output), log, settings.faults,
                PictureNamer(settings.filename, &numbers));
  LiveChannel live(liveListener->get(), user, log);
  core.showLiveViewTo(&live);
  std::optional<OnSavedRunner> onSaved;
  if (!onSavedProgram.empty()) {
    onSaved.emplace(onSavedProgram, settings.onSavedTimeout, log);
    core.tellSavedShotsTo(&*onSaved);
  }
  Host host(core, *mapping.block(), settings, posix::messageIdFor(kMessageName), log);
  std::printf("%s ready: output directory %s\n", program, pictures.path().c_str());
  std::fflush(stdout);
  const int status = serve(host, core, *device, *mapping.block(), signalFd.get(), listener->get(),
                           live, onSaved ? &*onSaved : nullptr, user, log);
  if (onSaved) onSaved->finish(kOnSavedStopGrace);
  return status;
}

}  // namespace oculatra::host
