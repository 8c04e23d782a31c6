/*
 * One thread reads the host's live-view channel and leaves the newest frame, or the reason there
 * is none, in view_ under mutex_. run() sleeps until someone watches and no pause is held,
 * connects, and stays in readChannel() while wanted() holds. publish() stores a result, then wakes
 * waitFor() and calls the viewers' callbacks. The one condition variable serves both directions:
 * new viewers rouse the thread through it, and results rouse the viewers.
 */
#include "live_feed.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host_socket.h"
#include "live_view_wire.h"
#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::web {
namespace {

constexpr const char* kNotRunning = "Oculatra is not running";
constexpr const char* kPaused = "Live view is paused: the camera is armed for a release";

// The host's live-view channel; a host that stops in the middle of a
// message is given up after a while.
posix::UniqueFd connectToLiveView(const std::string& camera) {
  posix::UniqueFd fd = connectToHost(camera, posix::kLiveViewName, posix::kLiveViewSuffix);
  const timeval limit{5, 0};
  if (fd.get() >= 0) setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace

// thread_ is the last member declared, so the mutex, the map and the rest exist before run()
// touches them.
LiveFeed::LiveFeed(std::string camera) : camera_(std::move(camera)), thread_([this] { run(); }) {}

LiveFeed::~LiveFeed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::uint64_t LiveFeed::watch(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewers_.emplace(++lastViewer_, std::move(wake));
  changed_.notify_all();
  return lastViewer_;
}

void LiveFeed::unwatch(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  viewers_.erase(id);
  if (viewers_.empty()) lastLeft_ = Clock::now();
}

LiveView LiveFeed::waitFor(std::uint64_t after, Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, until, [&] {
    return stopping_ || !view_.problem.empty() || (view_.frame && view_.frame->number > after);
  });
  return view_;
}

LiveView LiveFeed::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

std::shared_ptr<void> LiveFeed::pause() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pauses_;
  }
  publish(std::nullopt, kPaused);
  // A shared_ptr with a deleter runs it even for a null pointer, once its last copy goes. With two
  // holds pauses_ falls from 2 to 1 to 0, and only the second clears the problem. The deleter
  // captures this, so the feed must outlive every hold.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --pauses_ == 0;
    }
    if (last) publish(std::nullopt, {});
  });
}

bool LiveFeed::wanted(std::unique_lock<std::mutex>&) {
  // The caller must hold mutex_. lastLeft_ starts at the clock's minimum, so the linger cannot
  // apply before a viewer has left.
  return !stopping_ && pauses_ == 0 && (!viewers_.empty() || Clock::now() < lastLeft_ + kLinger);
}

void LiveFeed::publish(std::optional<LiveFrameView> frame, std::string problem) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // While the host stays away each retry brings the same text again, and viewers are not woken
    // for it.
    if (!frame && problem == view_.problem && !view_.frame) return;  // nothing new
    if (frame) frame->number = ++frames_;
    view_ = {std::move(frame), std::move(problem)};
    for (const auto& [id, wake] : viewers_) {
      if (wake) wakes.push_back(wake);
    }
  }
  changed_.notify_all();
  // Called from copies and without the lock, so a callback may use now() or unwatch() without
  // deadlock. A copy taken before an unwatch() may still run after it.
  for (const auto& wake : wakes) wake();
}

void LiveFeed::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait_for(lock, kRetry,
                      [&] { return stopping_ || (!viewers_.empty() && pauses_ == 0); });
    if (stopping_) return;
    if (!wanted(lock)) continue;
    lock.unlock();
    posix::UniqueFd fd = connectToLiveView(camera_);
    if (fd.get() < 0) {
      publish(std::nullopt, kNotRunning);
    } else {
      publish(std::nullopt, {});  // connected: the first frame or the host's word comes next
      const bool hostLeft = readChannel(fd.get());
      lock.lock();
      // A pause ends readChannel() just as the last viewer's leaving does, so the count tells
      // which reason viewers get.
      const bool paused = pauses_ > 0;
      lock.unlock();
      publish(std::nullopt, hostLeft ? kNotRunning : paused ? kPaused : "");
    }
    lock.lock();
    // Only stopping cuts this wait short: a new viewer does not, which keeps failed connections at
    // least kRetry apart.
    if (fd.get() < 0) changed_.wait_for(lock, kRetry, [&] { return stopping_; });
  }
}

bool LiveFeed::readChannel(int fd) {
  unsigned char head[posix::kLiveHeadSize];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wanted(lock)) return false;
    }
    // Quiet for a while (a capture pauses the frames): look again whether anyone watches.
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 250);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    if (!posix::receiveAll(fd, head, sizeof head)) return true;
    const auto kind = static_cast<posix::LiveMessage>(posix::getLe<std::uint32_t>(head));
    const std::uint32_t length = posix::getLe<std::uint32_t>(head + 4);
    // The length comes from the channel and sizes the buffer below, so it is bounded first.
    if (length > posix::kLiveMaxLength) return true;
    // A frame's time first, then its JPEG straight into its own buffer.
    unsigned char madeAt[posix::kLiveFrameTimeSize];
    // The length must exceed the time's size, or the subtraction below would wrap or leave no
    // JPEG.
    const bool frame = kind == posix::LiveMessage::Frame && length > sizeof madeAt;
    if (frame && !posix::receiveAll(fd, madeAt, sizeof madeAt)) return true;
    std::string body(frame ? length - sizeof madeAt : length, '\0');
    if (!posix::receiveAll(fd, body.data(), body.size())) return true;
    if (frame) {
      LiveFrameView view;
      view.madeAtUs = static_cast<std::int64_t>(posix::getLe<std::uint64_t>(madeAt));
      view.jpeg = std::make_shared<const std::string>(std::move(body));
      publish(std::move(view), {});
    } else if (kind == posix::LiveMessage::Unavailable) {
      publish(std::nullopt, body.empty() ? "The camera shows no live view" : body);
    }
    // Hello, and kinds a later host may add, need nothing.
  }
}

}  // namespace oculatra::web
