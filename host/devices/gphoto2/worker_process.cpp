/*
 * Runs a function in a forked child and tracks that child until it is reaped. Starting sets up the
 * socket pair, process id and pidfd; ending closes the socket first, then either reaps the child
 * or kills it and moves it to the list of the dying. That list is swept without waiting, so a new
 * child can start while an old one lingers.
 */
#include "worker_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "child_process.h"

namespace oculatra::gphoto2 {
namespace {

constexpr int kChildFd = 3;

// True when the child has exited and was reaped.
bool reaped(pid_t pid, int pidfd) {
  siginfo_t info;
  return host::reapIfEnded(pid, pidfd, info);
}

}  // namespace

WorkerProcess::~WorkerProcess() {
  kill();
  reapEnded();
}

bool WorkerProcess::start(std::string& error) {
  kill();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the parent's stays open in the child (a host's lock least of
    // all), and the child ends with its parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (dup2(pair[1], kChildFd) < 0) _exit(1);
    // This closes the child's copy of the parent's end as well; with it open, the child would
    // never see the socket close.
    close_range(kChildFd + 1, ~0U, 0);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_IGN);  // a terminal's ^C goes to the parent, which stops the child
    // A forked child inherits the signal mask, and a blocked SIGTERM would stay blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    main_(kChildFd);
    // Skips the exit handlers and static destructors inherited from the parent.
    _exit(0);
  }
  // With this copy left open, the parent would not see end-of-file when the child dies.
  close(pair[1]);
  posix::UniqueFd socket(pair[0]);
  if (pid < 0) {
    error = std::strerror(errno);
    return false;
  }
  socket_ = std::move(socket);
  pid_ = pid;
  pidfd_ = posix::UniqueFd(host::openPidfd(pid));
  return true;
}

void WorkerProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return;
  socket_ = posix::UniqueFd();
  if (pidfd_.get() >= 0) {
    const auto until = std::chrono::steady_clock::now() + grace;
    pollfd fd{pidfd_.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
      // Only an interrupted poll goes round again, with the time that is left. An exit, a timeout
      // or another error leads on to the kill.
      if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) != -1 || errno != EINTR) break;
    }
  }
  kill();
  reapEnded();
}

void WorkerProcess::kill() {
  socket_ = posix::UniqueFd();
  if (pid_ < 0) return;
  if (!reaped(pid_, pidfd_.get())) {
    host::signalChild(pid_, pidfd_.get(), SIGKILL);
    // The pidfd moves along with the pid, since the sweep needs both after this object has turned
    // to another child.
    dying_.push_back({pid_, std::move(pidfd_)});
  }
  pid_ = -1;
  pidfd_ = posix::UniqueFd();
  reapEnded();
}

void WorkerProcess::reapEnded() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < dying_.size(); ++i) {
    if (reaped(dying_[i].pid, dying_[i].pidfd.get())) continue;
    // Closes the gaps in place: if the first of three has ended, the second moves to 0, the third
    // to 1, and the list shrinks to two.
    if (kept != i) dying_[kept] = std::move(dying_[i]);
    ++kept;
  }
  dying_.resize(kept);
}

}  // namespace oculatra::gphoto2
