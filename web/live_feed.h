// The host's live view for the web: one connection to the host's live-view
// channel while anyone watches (and a second more, so that a page polling
// for stills does not start and end the camera's live view each time), and
// its newest frame for every viewer. Without a host, or a camera without
// live view, viewers are told why; frames flow again once the host is back,
// to viewers that stayed too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace oculatra::web {

struct LiveFrameView {
  std::shared_ptr<const std::string> jpeg;
  std::uint64_t number = 0;  // grows with every frame
  std::int64_t madeAtUs = 0;
};

struct LiveView {
  std::optional<LiveFrameView> frame;  // the newest, while frames flow
  std::string problem;                 // why none flow ("Oculatra is not running")
};

class LiveFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLinger{1000};
  static constexpr std::chrono::milliseconds kRetry{500};

  // The live view of camera `camera` ("": the default camera).
  explicit LiveFeed(std::string camera);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // A viewer: `wake` (may be empty) is called, from the feed's thread,
  // after every frame and every change of the problem.
  std::uint64_t watch(std::function<void()> wake);
  void unwatch(std::uint64_t id);
  // The newest frame past `after`, or a problem, waiting for either until
  // `until`; for a caller that watches.
  LiveView waitFor(std::uint64_t after, Clock::time_point until);
  LiveView now() const;
  // No live view until the returned hold is let go (the last of several):
  // a camera armed for an instant is left idle, its live view ended before
  // it, not in the way of the release. Viewers are told why.
  std::shared_ptr<void> pause();

 private:
  void run();
  // Reads the channel until nobody watches any more (false) or it ends (true).
  bool readChannel(int fd);
  void publish(std::optional<LiveFrameView> frame, std::string problem);
  bool wanted(std::unique_lock<std::mutex>& lock);

  const std::string camera_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::function<void()>> viewers_;
  std::uint64_t lastViewer_ = 0;
  Clock::time_point lastLeft_ = Clock::time_point::min();
  LiveView view_;
  std::uint64_t frames_ = 0;
  int pauses_ = 0;  // holds not let go yet
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace oculatra::web
