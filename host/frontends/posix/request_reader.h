// The connections of the host's clients until their request has arrived.
// Each has a deadline from its accept on, and none holds up the others: a
// peer that connects and then says nothing, or dribbles, is closed unanswered
// when its time is up, while everyone else is served.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::host {

class Log;

struct Request {
  posix::UniqueFd connection;
  posix::MessageRequest message;
};

class RequestReader {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRequestDeadline{1000};

  // `user`: the only user whose connections are taken.
  RequestReader(uid_t user, Log& log);

  // Takes one connection off the listening socket (non-blocking). Its request
  // is read at once; when it has arrived whole it goes to `complete`.
  void acceptOne(int listenFd, Clock::time_point now, std::vector<Request>& complete);
  // The connections still waiting for their request, as poll entries.
  void appendPollFds(std::vector<pollfd>& fds) const;
  // Reads what poll reported for the entries that appendPollFds gave
  // (`fds` points at the first of them); closes those past their deadline.
  void service(const pollfd* fds, Clock::time_point now, std::vector<Request>& complete);
  // The earliest deadline of a waiting connection; max() while none waits.
  Clock::time_point nextDeadline() const;
  // When accepting may be tried again after running out of descriptors.
  Clock::time_point acceptPausedUntil() const { return acceptPausedUntil_; }

 private:
  struct Pending {
    posix::UniqueFd connection;
    Clock::time_point deadline;
    posix::MessageRequest message{};
    std::size_t received = 0;
  };
  // Reads what has arrived; true when the connection is finished with
  // (complete, closed by the peer or broken), false while more is to come.
  static bool readMore(Pending& pending);
  void onOutOfDescriptors(int listenFd, Clock::time_point now);

  uid_t user_;
  Log& log_;
  std::vector<Pending> pending_;
  // Held back for the moment descriptors run out: freed to accept and close
  // the surplus connection, so that it does not wake poll again and again.
  posix::UniqueFd reserve_;
  Clock::time_point acceptPausedUntil_ = Clock::time_point::min();
};

}  // namespace oculatra::host
