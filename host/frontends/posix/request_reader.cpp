/*
 * Collects fixed-size requests from non-blocking client sockets so that one slow client cannot
 * stall the rest. A new connection is checked for its user and read at once; if bytes are missing
 * it waits in pending_, whose sockets appendPollFds lists and service later reads in the same
 * order. A whole request leaves together with its connection, which the caller then owns. A
 * connection that closes early or runs out of time is dropped.
 */
#include "request_reader.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace oculatra::host {
namespace {

constexpr std::chrono::milliseconds kAcceptBackOff{100};

posix::UniqueFd openReserve() {
  return posix::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

RequestReader::RequestReader(uid_t user, Log& log)
    : user_(user), log_(log), reserve_(openReserve()) {}

void RequestReader::acceptOne(int listenFd, Clock::time_point now, std::vector<Request>& complete) {
  if (now < acceptPausedUntil_) return;
  posix::UniqueFd connection(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection.get() < 0) {
    if (errno == EMFILE || errno == ENFILE) onOutOfDescriptors(listenFd, now);
    return;
  }
  if (!posix::peerIsUser(connection.get(), user_)) {
    log_.warning("refused a client of another user");
    return;
  }
  Pending pending{std::move(connection), now + kRequestDeadline};
  // True also covers a peer that closed or broke, so the byte count below decides whether there is
  // a request; if not, the connection closes on return.
  if (!readMore(pending)) {
    pending_.push_back(std::move(pending));
  } else if (pending.received == sizeof pending.message) {
    complete.push_back({std::move(pending.connection), pending.message});
  }
}

void RequestReader::onOutOfDescriptors(int listenFd, Clock::time_point now) {
  if (reserve_.get() >= 0) {
    reserve_ = posix::UniqueFd();
    // The surplus connection is closed before the reserve is opened again,
    // or the reserve would find no descriptor free.
    posix::UniqueFd(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    reserve_ = openReserve();
    log_.error("out of file descriptors: closed a connection unanswered");
  }
  // Without a reserve, the connection stays queued: wait before trying again.
  if (reserve_.get() < 0) acceptPausedUntil_ = now + kAcceptBackOff;
}

bool RequestReader::readMore(Pending& pending) {
  auto* bytes = reinterpret_cast<char*>(&pending.message);
  // A request may arrive in pieces; received keeps the position between calls, so the next read
  // goes on where this one stopped.
  while (pending.received < sizeof pending.message) {
    const ssize_t n = recv(pending.connection.get(), bytes + pending.received,
                           sizeof pending.message - pending.received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;  // closed or broken before the request was whole
    pending.received += static_cast<std::size_t>(n);
  }
  return true;
}

void RequestReader::appendPollFds(std::vector<pollfd>& fds) const {
  for (const Pending& pending : pending_) fds.push_back({pending.connection.get(), POLLIN, 0});
}

// Nothing may be added to pending_ between appendPollFds and this call: a new entry would have no
// pollfd, and the loop would read past the end of fds.
void RequestReader::service(const pollfd* fds, Clock::time_point now,
                            std::vector<Request>& complete) {
  // The entries match pending_ as appendPollFds left it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending& pending = pending_[i];
    // A request completed by this read is still delivered when its deadline has just passed; the
    // deadline only ends unfinished ones.
    const bool finished = fds[i].revents != 0 && readMore(pending);
    if (finished && pending.received == sizeof pending.message) {
      complete.push_back({std::move(pending.connection), pending.message});
    } else if (!finished && now < pending.deadline) {
      // Closes gaps in place: if entry 1 of 0, 1, 2 is done, entry 2 moves to slot 1, kept ends at
      // 2 and the erase drops the tail.
      if (kept != i) pending_[kept] = std::move(pending);
      ++kept;
    }
    // Else: closed unanswered, by the peer or by its deadline.
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(kept), pending_.end());
}

RequestReader::Clock::time_point RequestReader::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Pending& pending : pending_) next = std::min(next, pending.deadline);
  return next;
}

}  // namespace oculatra::host
