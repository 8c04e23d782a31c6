// Who is at the other end of a TCP connection. On loopback both ends are on
// this machine, and the kernel's socket table (NETLINK_SOCK_DIAG, the table
// `ss -e` shows) names the local user who owns the peer's socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace oculatra::web {

// One end of a TCP connection: its address as text ("127.0.0.1", "::1") and
// its port.
struct Endpoint {
  std::string address;
  int port = 0;
};

// Whether the address is a loopback one (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
bool isLoopbackAddress(const std::string& address);

// The user owning the socket at `peer` of the loopback connection from
// `peer` to `local`; nothing when the kernel does not say (no such socket,
// no sock_diag in this kernel) or when no process holds that socket any
// more (its client closed it before the connection was accepted).
std::optional<uid_t> loopbackPeerUid(const Endpoint& peer, const Endpoint& local);

}  // namespace oculatra::web
