// When the device looks for a camera next: at once after one was lost, a
// few quick looks after a USB device arrives, a slow rescan otherwise, and a
// pause that doubles after each worker that died opening the camera (a
// driver that crashes on this camera would crash every worker at once).
#pragma once

#include <chrono>

namespace oculatra::gphoto2 {

class ReconnectPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  struct Pauses {
    std::chrono::milliseconds rescan, arrivalRetry, firstRestart, lastRestart;
  };
  explicit ReconnectPolicy(Pauses pauses) : pauses_(pauses), restartPause_(pauses.firstRestart) {}

  Clock::time_point nextLook() const { return nextLook_; }
  bool due(Clock::time_point now) const { return now >= nextLook_; }
  void lookNow() { nextLook_ = Clock::time_point::min(); }
  void lookAt(Clock::time_point at) { nextLook_ = at; }
  // A camera opened: the pauses start over.
  void connected() {
    restartPause_ = pauses_.firstRestart;
    quickLooks_ = 0;
  }
  // No camera: the next look after a quick pause while a USB device settles,
  // else after the rescan's.
  void noCamera(Clock::time_point now) {
    const bool quick = quickLooks_ > 0;
    if (quick) --quickLooks_;
    nextLook_ = now + (quick ? pauses_.arrivalRetry : pauses_.rescan);
  }
  void usbArrived(Clock::time_point now, bool lookAtOnce) {
    quickLooks_ = 3;
    if (lookAtOnce) nextLook_ = now;
  }
  // A worker died opening the camera; returns the pause before the next.
  std::chrono::milliseconds workerDied(Clock::time_point now) {
    const std::chrono::milliseconds pause = restartPause_;
    nextLook_ = now + pause;
    restartPause_ = std::min(restartPause_ * 2, pauses_.lastRestart);
    return pause;
  }

 private:
  Pauses pauses_;
  Clock::time_point nextLook_ = Clock::time_point::min();
  std::chrono::milliseconds restartPause_;
  int quickLooks_ = 0;  // left after a USB device arrived
};

}  // namespace oculatra::gphoto2
