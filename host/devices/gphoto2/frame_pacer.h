// The pace of live-view frames: each asked for one period after the last was
// asked for (never above the cap, never faster than the camera gives them),
// a second after one that failed, and other due work before the next frame
// whenever one just ran.
#pragma once

#include <algorithm>
#include <chrono>

namespace oculatra::gphoto2 {

class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FramePacer(int maxFps)
      : period_(std::chrono::microseconds(1'000'000 / std::max(maxFps, 1))) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point next() const { return next_; }
  bool justRan() const { return justRan_; }
  void otherWorkWent() { justRan_ = false; }
  // Watching starts: the first frame at once.
  void start() { next_ = Clock::time_point::min(); }
  void asked(Clock::time_point now) { asked_ = now; }
  void answered() {
    justRan_ = true;
    next_ = asked_ + period_;
  }
  void failed(Clock::time_point now) { next_ = now + std::chrono::seconds(1); }

 private:
  Clock::duration period_;
  Clock::time_point next_ = Clock::time_point::min();
  Clock::time_point asked_{};
  bool justRan_ = false;
};

}  // namespace oculatra::gphoto2
