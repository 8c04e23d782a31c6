// The host's one loop: it calls every source, then waits with poll for any
// of their descriptors or the earliest time one of them asked for, until a
// signal comes or a source stops it.
#pragma once

#include <cstddef>
#include <vector>

#include "event_source.h"
#include "log.h"

namespace oculatra::host {

class EventLoop {
 public:
  using Clock = EventSource::Clock;
  // `signalFd`: a signalfd for the signals that stop the host.
  EventLoop(int signalFd, Log& log) : signalFd_(signalFd), log_(log) {}

  // Called in the order added, after each wait.
  void add(EventSource& source) { sources_.push_back(&source); }
  // Ends the loop after the current round, with `status`.
  void stop(int status) { stopped_ = status; }
  // Returns the exit status: 0 after a signal.
  int run();

 private:
  // Each source's entries after the signal's; the earliest wake.
  Clock::time_point prepare();

  int signalFd_;
  Log& log_;
  std::vector<EventSource*> sources_;
  std::vector<pollfd> fds_;
  std::vector<std::size_t> firstFd_;  // each source's first entry in fds_
  int stopped_ = -1;                  // the status to stop with; -1 while running
};

}  // namespace oculatra::host
