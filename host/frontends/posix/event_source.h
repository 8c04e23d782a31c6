// One thing the host's loop waits for: the descriptors it watches, when it
// wants to be called although none of them is ready, and its call after
// each wait (every source is called after every wait, and reads the entries
// it appended itself).
#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

namespace oculatra::host {

class EventSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~EventSource() = default;

  virtual void appendPollFds(std::vector<pollfd>& fds) const = 0;
  virtual Clock::time_point wakeAt() const = 0;
  // `fds`: the entries appendPollFds gave before the wait, with what poll reported.
  virtual void service(const pollfd* fds, Clock::time_point now) = 0;

 protected:
  EventSource() = default;
  EventSource(const EventSource&) = default;
  EventSource& operator=(const EventSource&) = default;
};

}  // namespace oculatra::host
