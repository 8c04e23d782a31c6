// A child process that runs one function and talks to its parent over a
// SOCK_SEQPACKET socket pair: the parent asks, waits a bounded time, and ends the child when
// it misses its time. A child stuck in the kernel (USB I/O) may outlive its
// SIGKILL for a while: it is reaped through its pidfd when it finally ends,
// and the parent never blocks on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace oculatra::gphoto2 {

class WorkerProcess {
 public:
  // Runs in the child with its end of the socket; must not return.
  using Main = std::function<void(int socketFd)>;

  explicit WorkerProcess(Main main) : main_(std::move(main)) {}
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Starts a child (ending one that runs); false, with the reason, when none
  // could be started.
  bool start(std::string& error);
  bool running() const { return socket_.get() >= 0; }
  int socket() const { return socket_.get(); }
  pid_t pid() const { return pid_; }

  // Closes the socket, which asks the child to end, and gives it `grace` to
  // do so before it is killed. Waits at most `grace`.
  void stop(std::chrono::milliseconds grace);
  // Kills the child at once; it is reaped when it has ended.
  void kill();
  // Reaps the children that were ended and have exited since; never waits.
  void reapEnded();
  // Children ended but not yet reaped.
  std::size_t unreaped() const { return dying_.size(); }

 private:
  struct Child {
    pid_t pid;
    posix::UniqueFd pidfd;
  };

  Main main_;
  posix::UniqueFd socket_;
  pid_t pid_ = -1;
  posix::UniqueFd pidfd_;
  std::vector<Child> dying_;
};

}  // namespace oculatra::gphoto2
