// OculatraSim on POSIX: the simulated host behind the per-user socket and
// shared block of the library's POSIX backend.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>  // umask
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "command_channel.h"
#include "posix_ipc.h"
#include "sim_camera.h"
#include "sim_startup.h"
#include "unique_fd.h"

using namespace oculatra;
using Clock = std::chrono::steady_clock;

namespace {

// Owns the shared mapping of the command block and unmaps it on destruction. A failed mmap throws
// nothing, so block() must be tested for null before the block is used.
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
  // The path goes first, then fd_ closes as a member. In runHost the lock is declared before the
  // listener and so released after it, which keeps this unlink from removing the socket of a host
  // started next.
  ~ListeningSocket() { unlink(path_.c_str()); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int get() const { return fd_.get(); }

 private:
  posix::UniqueFd fd_;
  std::string path_;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "OculatraSim: %s\n", message.c_str());
  return 1;
}

void log(const std::string& line) {
  std::fprintf(stderr, "OculatraSim: %s\n", line.c_str());
  std::fflush(stderr);
}

// Call this only while holding the host lock, since whatever stands at `path` is removed before
// binding. On failure the result is empty and `error` holds the system's text.
std::optional<ListeningSocket> listenOn(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // A socket left by a host that crashed: we hold the lock, so nobody uses it.
  unlink(path.c_str());
  // bind creates the socket file with the permissions the umask leaves, so 077 keeps group and
  // others out from the first moment. The umask belongs to the whole process, hence it is put back
  // at once.
  const mode_t previous = umask(077);
  const int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  umask(previous);
  // A client writes its request right after connecting; one that does not
  // must not hold up everyone else. Accepted sockets inherit the limit.
  const timeval timeout{1, 0};
  if (bound != 0 || listen(fd.get(), 16) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // A ListeningSocket can be neither copied nor moved, so it is built inside the optional the
  // caller receives.
  return std::optional<ListeningSocket>(std::in_place, std::move(fd), path);
}

enum class Verdict { Continue, Stop, Hang };

// Keeps references to the camera and the block, so both must outlive it; runHost declares them
// first.
class Host {
 public:
  Host(sim::SimCamera& camera, CommandBlock& block, std::uint32_t messageId)
      : camera_(camera), block_(block), messageId_(messageId) {}

  // One connection: one message, answered with the handler's result.
  Verdict serve(int listenFd, Clock::time_point& saveDue) {
    posix::UniqueFd connection(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) return Verdict::Continue;
    if (!posix::peerIsUser(connection.get(), user_)) {
      log("refused a client of another user");
      return Verdict::Continue;
    }
    posix::MessageRequest request{};
    if (!posix::receiveAll(connection.get(), &request, sizeof request)) return Verdict::Continue;

    posix::MessageResult result{0};
    std::string logLine;
    if (request.messageId == messageId_ && request.window == kBroadcastWindow) {
      const sim::SimOptions& options = camera_.options();
      // A negative limit switches this off. With stopAfter 2, two commands are handled and the
      // third finds handled_ at 2, so the host ends before the camera sees it and the connection
      // closes unanswered.
      if (options.stopAfter >= 0 && handled_ >= options.stopAfter) {
        log("stopping without answering");
        return Verdict::Stop;
      }
      if (options.hangAfter >= 0 && handled_ >= options.hangAfter) {
        log("no longer answering");
        // Closing the connection would show the client an end of stream. Held here it stays open,
        // and the client gets neither answer nor end.
        held_ = std::move(connection);
        return Verdict::Hang;
      }
      sim::CommandOutcome outcome = camera_.handle(block_);
      ++handled_;
      logLine = std::move(outcome.log);
      // Sets the loop's deadline through the reference; runHost calls finishCapture once it has
      // passed.
      if (outcome.captureStarted) {
        saveDue = Clock::now() + std::chrono::milliseconds(options.saveDelayMs);
      }
      result.handled = 1;
    }
    // A window of ours it is not, or another message: not handled.
    posix::sendAll(connection.get(), &result, sizeof result);
    if (!logLine.empty()) log(logLine);  // after the answer: the caller need not wait for it
    return Verdict::Continue;
  }

 private:
  sim::SimCamera& camera_;
  CommandBlock& block_;
  std::uint32_t messageId_;
  long handled_ = 0;
  const uid_t user_ = geteuid();
  posix::UniqueFd held_;  // the unanswered connection of a host that went silent
};

int runHost(const sim::SimOptions& options) {
  char dir[posix::kPathCapacity];
  char lockPath[posix::kPathCapacity];
  char socketPath[posix::kPathCapacity];
  if (!posix::privateRuntimeDir(dir, sizeof dir) ||
      !posix::endpointPath(dir, kMessageName, ".lock", lockPath, sizeof lockPath) ||
      !posix::endpointPath(dir, kMessageName, "", socketPath, sizeof socketPath)) {
    return fail("no private runtime directory (XDG_RUNTIME_DIR or /tmp/oculatra-<uid>)");
  }
  posix::UniqueFd lock(open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0)
    return fail(std::string("cannot open ") + lockPath + ": " + std::strerror(errno));
  // The lock lasts as long as the descriptor, and the kernel drops it when the process dies, so a
  // lock file left on disk does not keep a new host out.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return fail("another host is already running");

  posix::UniqueFd section(posix::openPrivateSection(dir, kSectionName, kBlockSize, geteuid()));
  if (section.get() < 0)
    return fail("the shared block is not usable (foreign, open to others or too small)");
  Mapping mapping(section.get(), kBlockSize);
  if (mapping.block() == nullptr) return fail("cannot map the shared block");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the signalfd is read in the loop: left unblocked, SIGINT or SIGTERM would end
  // the process by default, with no destructor run and the socket path left behind.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  posix::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.get() < 0) return fail("cannot watch for signals");

  std::string error;
  std::optional<ListeningSocket> listener = listenOn(socketPath, error);
  if (!listener) return fail(std::string("cannot listen on ") + socketPath + ": " + error);

  sim::SimCamera camera(options, sim::localTimeOfDay);
  Host host(camera, *mapping.block(), posix::messageIdFor(kMessageName));
  std::printf("OculatraSim ready: output directory %s\n", options.outputDir.c_str());
  std::fflush(stdout);

  // When the pending capture is due; max() while there is none.
  Clock::time_point saveDue = Clock::time_point::max();
  bool answering = true;
  for (;;) {
    int timeoutMs = -1;
    if (saveDue != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(saveDue - Clock::now()).count();
      // The cast cuts off fractions: with 2.7 ms left it gives 2, and poll would wake too early,
      // so one is added. A deadline well past polls without waiting.
      timeoutMs = left < 0 ? 0 : static_cast<int>(left) + 1;
    }
    pollfd fds[2] = {{signalFd.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}};
    // Once the host hangs, the listener is left out: a client waiting there would wake poll again
    // and again with nobody to accept it.
    const int ready = poll(fds, answering ? 2 : 1, timeoutMs);
    // An interrupted poll leaves revents at 0, so the round falls through the tests below and
    // starts again.
    if (ready < 0 && errno != EINTR) return fail("poll failed");
    if (fds[0].revents & POLLIN) break;
    // A due capture is finished before the next client is served. The deadline is cleared here so
    // that it runs once, and serve may then set a new one.
    if (saveDue != Clock::time_point::max() && Clock::now() >= saveDue) {
      saveDue = Clock::time_point::max();
      log(camera.finishCapture(*mapping.block()));
    }
    if (answering && (fds[1].revents & POLLIN)) {
      const Verdict verdict = host.serve(listener->get(), saveDue);
      if (verdict == Verdict::Stop) return 0;
      if (verdict == Verdict::Hang) answering = false;
    }
  }
  log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return sim::startSimulatedHost(argc, argv, runHost);
}
