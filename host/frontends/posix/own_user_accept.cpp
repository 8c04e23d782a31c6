/*
 * Accepts waiting connections until one passes both the user check and the client limit, and
 * returns an invalid descriptor as soon as accept4() gives none.
 */
#include "own_user_accept.h"

#include <sys/socket.h>

#include <cerrno>

#include "posix_ipc.h"

namespace oculatra::host {

constexpr std::chrono::milliseconds kAcceptPause{100};

posix::UniqueFd acceptOwnUser(Listener& listener, std::size_t clients,
                              std::chrono::steady_clock::time_point now) {
  for (;;) {
    posix::UniqueFd fd(accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // An error such as EMFILE leaves the connection queued and the socket readable, so polling
        // it before this time would only wake the loop again.
        listener.pausedUntil = now + kAcceptPause;
      }
      return fd;
    }
    if (!posix::peerIsUser(fd.get(), listener.user)) {
      listener.log.warning(std::string(listener.channel) + ": refused a client of another user");
      continue;
    }
    if (clients >= listener.most) {
      listener.log.warning(std::string(listener.channel) + ": refused a client past " +
                           std::to_string(listener.most));
      continue;
    }
    return fd;
  }
}

}  // namespace oculatra::host
