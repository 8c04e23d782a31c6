/*
 * Runs the sources in rounds of service, prepare and poll. prepare rebuilds the descriptor list
 * each round and notes where a source's entries begin, so sources may add or drop descriptors
 * between rounds.
 */
#include "event_loop.h"

#include <algorithm>
#include <cerrno>

namespace oculatra::host {
namespace {

int pollTimeoutMs(EventLoop::Clock::time_point until, EventLoop::Clock::time_point now) {
  if (until == EventLoop::Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  // The cast rounds down, so one is added: 1.7 ms left waits 2 ms, where 1 would wake too early
  // and poll again.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

}  // namespace

EventLoop::Clock::time_point EventLoop::prepare() {
  fds_.assign({{signalFd_, POLLIN, 0}});
  firstFd_.clear();
  Clock::time_point wakeAt = Clock::time_point::max();
  for (const EventSource* source : sources_) {
    firstFd_.push_back(fds_.size());
    source->appendPollFds(fds_);
    wakeAt = std::min(wakeAt, source->wakeAt());
  }
  return wakeAt;
}

int EventLoop::run() {
  prepare();  // the first round sees nothing ready
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      sources_[i]->service(fds_.data() + firstFd_[i], now);
    }
    // Looked at after the whole round, so the remaining sources are still serviced.
    if (stopped_ >= 0) return stopped_;
    const Clock::time_point wakeAt = prepare();
    if (poll(fds_.data(), fds_.size(), pollTimeoutMs(wakeAt, Clock::now())) < 0 && errno != EINTR) {
      log_.error("poll failed");
      return 1;
    }
    if (fds_[0].revents & POLLIN) break;
  }
  log_.info("stopped");
  return 0;
}

}  // namespace oculatra::host
