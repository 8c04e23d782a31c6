// Taking the connections waiting on one of the host's listening sockets, as
// its channels do: only the host's own user's, up to a channel's bound, and
// the listener left alone for a moment when the process is out of
// descriptors, instead of waking the loop again and again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "log.h"
#include "unique_fd.h"

namespace oculatra::host {

struct Listener {
  int fd;
  uid_t user;
  std::size_t most;     // clients a channel serves at once
  const char* channel;  // its name in the log: "live view"
  Log& log;
  std::chrono::steady_clock::time_point pausedUntil = std::chrono::steady_clock::time_point::min();
};

// The next waiting connection that may be served, while the channel has
// `clients`; invalid when none is left (refused ones are closed and logged).
posix::UniqueFd acceptOwnUser(Listener& listener, std::size_t clients,
                              std::chrono::steady_clock::time_point now);

}  // namespace oculatra::host
