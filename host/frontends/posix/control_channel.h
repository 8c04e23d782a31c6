// The camera channel's clients (see control_wire.h): the host's own user,
// at most kMaxClients at once, each message read and answered without ever
// making the host's loop wait; only a setting waits, as long as the camera
// may take for it. A client that asked to watch is told of every change of
// the camera's description, at most every kWatchInterval. An exposure
// program's answer comes when its pictures are saved; the client's other
// requests are answered meanwhile.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "event_source.h"
#include "host_core.h"
#include "log.h"
#include "own_user_accept.h"
#include "unique_fd.h"

namespace oculatra::host {

class ControlChannel final : public EventSource, private ProgramSink {
 public:
  static constexpr std::size_t kMaxClients = 16;
  static constexpr std::chrono::milliseconds kWatchInterval{500};
  // A client with this much unread is not read from; with twice as much
  // (the watch events that came meanwhile) it is let go.
  static constexpr std::size_t kMaxUnsent = 1u << 20;

  // `listenFd`: the channel's listening socket (non-blocking); `user`: the
  // only user whose connections are taken.
  ControlChannel(int listenFd, uid_t user, HostCore& core, Log& log);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  void appendPollFds(std::vector<pollfd>& fds) const override;
  void service(const pollfd* fds, Clock::time_point now) override;
  Clock::time_point wakeAt() const override;
  std::size_t clients() const { return clients_.size(); }

 private:
  struct Client {
    posix::UniqueFd fd;
    std::string in, out;
    std::uint64_t skipping = 0;  // bytes of an oversized message still to drop
    bool watching = false;
    std::uint64_t toldVersion = 0;
    Clock::time_point toldAt = Clock::time_point::min();
    std::uint64_t serial = 0;  // tells a client from one that came after it
  };
  // The client an exposure program answers, and its request's id.
  struct Waiter {
    std::uint64_t serial = 0;
    nlohmann::json id;
  };

  void accept(Clock::time_point now);
  // Reads what the client sent and answers each whole message; false when it is gone.
  bool receive(Client& client, Clock::time_point now);
  void answer(Client& client, const std::string& message, Clock::time_point now);
  // The answer; null when it comes later (an exposure program's).
  nlohmann::json handle(Client& client, const nlohmann::json& request, Clock::time_point now);
  nlohmann::json startProgram(Client& client, const std::string& name,
                              const nlohmann::json& request);
  void programEnded(const ProgramResult& result) override;
  void tellWatchers(Clock::time_point now);
  static void queue(Client& client, const nlohmann::json& message);
  // Sends what the socket takes now; false when the client is gone.
  static bool flush(Client& client);

  HostCore& core_;
  Log& log_;
  Listener listener_;
  std::vector<Client> clients_;
  std::uint64_t nextSerial_ = 1;
  std::optional<Waiter> waiter_;  // while a program runs for a client
};

}  // namespace oculatra::host
