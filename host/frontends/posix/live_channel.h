// The host's live-view viewers, on the channel beside the block (see
// live_view_wire.h): clients of the host's own user, each sent the frames
// without ever making the host's loop wait. A viewer that reads slowly gets
// the newest frame once it has taken the one under way; the ones between are
// skipped, never queued. The camera's live view is wanted while someone
// watches, and for a second after the last one left (a page that reloads).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_source.h"
#include "host_core.h"
#include "live_view_wire.h"
#include "log.h"
#include "own_user_accept.h"
#include "unique_fd.h"

namespace oculatra::host {

class LiveChannel final : public LiveViewSink, public EventSource {
 public:
  static constexpr std::size_t kMaxViewers = 64;
  static constexpr std::chrono::seconds kGrace{1};

  // `listenFd`: the channel's listening socket (non-blocking); `user`: the
  // only user whose connections are taken.
  LiveChannel(int listenFd, uid_t user, Log& log);

  // The listening socket, then every viewer.
  void appendPollFds(std::vector<pollfd>& fds) const override;
  // Takes what poll reported for the entries appendPollFds gave.
  void service(const pollfd* fds, Clock::time_point now) override;
  // Whether the camera's live view should run.
  bool wanted(Clock::time_point now) const;
  // When wanted() changes without a viewer doing anything.
  Clock::time_point wakeAt() const override;
  std::size_t viewers() const { return viewers_.size(); }

  void frame(const LiveFrame& frame) override;
  void unavailable(const std::string& why) override;

 private:
  struct Message {
    unsigned char head[16];
    std::size_t headSize = 0;
    std::shared_ptr<const std::vector<unsigned char>> body;
  };
  struct Viewer {
    posix::UniqueFd fd;
    std::optional<Message> sending;
    std::size_t sent = 0;
    std::optional<Message> next;  // the newest, replaced by anything newer
  };

  // A message of `kind` with `body`, and the frame's time when it is a frame.
  static Message messageOf(posix::LiveMessage kind,
                           std::shared_ptr<const std::vector<unsigned char>> body,
                           std::optional<std::int64_t> madeAtUs = std::nullopt);
  static Message textMessage(posix::LiveMessage kind, const std::string& text);
  void give(Viewer& viewer, const Message& message);
  // To every viewer; one whose socket failed is dropped at the next service().
  void giveAll(const Message& message);
  // Sends what the socket takes now; false when the viewer is gone.
  static bool flush(Viewer& viewer);
  void accept(Clock::time_point now);

  Log& log_;
  Listener listener_;
  std::vector<Viewer> viewers_;
  std::optional<Message> problem_;  // told to viewers who come while it holds
  Clock::time_point lastLeft_ = Clock::time_point::min();
};

}  // namespace oculatra::host
