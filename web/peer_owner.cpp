/*
 * Finds which local user owns the far end of a loopback TCP connection by asking the kernel over a
 * netlink socket. Both ends arrive as text and are parsed into socket addresses; IPv4-mapped ones
 * are folded to plain IPv4, and the result is written into one sock_diag request. The reply is
 * then searched for the same pair of ports, and its uid is the answer. Every failure along the way
 * yields nothing rather than a guessed user, and no state is kept between calls.
 */
#include "peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "unique_fd.h"

namespace oculatra::web {
namespace {

// The port is checked before it is narrowed to 16 bits, so 65537 is refused instead of becoming 1.
// The address is cleared first and tried as IPv4, then as IPv6; the family is set only once the
// text has parsed.
bool parse(const Endpoint& end, sockaddr_storage& address) {
  address = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  if (end.port <= 0 || end.port > 65535) return false;
  if (inet_pton(AF_INET, end.address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(end.port));
    return true;
  }
  if (inet_pton(AF_INET6, end.address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(end.port));
    return true;
  }
  return false;
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// The address and port of one end, as inet_diag names a socket.
void put(const sockaddr_storage& address, __be16& port, __be32 (&where)[4]) {
  // An IPv4 address fills only the first of the four words; the other three must be zero, not
  // leftovers.
  std::memset(where, 0, sizeof where);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    // Already in network order from parse, as the request wants it; another htons would swap it
    // back.
    port = v4.sin_port;
    std::memcpy(where, &v4.sin_addr, sizeof v4.sin_addr);
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(where, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

// A v4-mapped IPv6 address (a dual-stack listener's IPv4 peer) as the IPv4
// address its socket has.
void unmap(sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return;
  const auto v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = v6.sin6_port;
  std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, sizeof v4.sin_addr);
  // Cleared first because the IPv4 form is shorter, and bytes of the IPv6 one would stay behind
  // it.
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address, &v4, sizeof v4);
}

}  // namespace

// Port 1 only satisfies parse, which refuses 0; it plays no part in the answer.
bool isLoopbackAddress(const std::string& address) {
  sockaddr_storage parsed{};
  return parse({address, 1}, parsed) && isLoopback(parsed);
}

std::optional<uid_t> loopbackPeerUid(const Endpoint& peerEnd, const Endpoint& localEnd) {
  sockaddr_storage local{}, peer{};
  // The loopback test accepts the mapped form too, so it can run before unmap.
  if (!parse(peerEnd, peer) || !parse(localEnd, local) || !isLoopback(peer)) return std::nullopt;
  unmap(local);
  unmap(peer);
  // After unmapping, two ends of one connection have the same family; a mixed pair describes no
  // socket to look up.
  if (local.ss_family != peer.ss_family) return std::nullopt;
  posix::UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  const timeval wait{1, 0};  // the kernel answers at once; never hang a connection on it
  // When the wait runs out, recv fails, the loop over the answer is not entered and the caller
  // gets nothing.
  setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // The peer's socket: its source is our peer, its destination is us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket matching the id, not for a listing of the
  // table.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<__u8>(peer.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  // No cookie is known from an earlier reply, so the kernel is told not to compare one.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  put(peer, ask.request.id.idiag_sport, ask.request.id.idiag_src);
  put(local, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = recv(diag.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); got > 0 && NLMSG_OK(h, got);
       h = NLMSG_NEXT(h, got)) {
    // An error reply, such as the one for a socket that does not exist, has another type and is
    // passed over, which ends in nothing being returned.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Both sides are in network order, so they compare directly. A socket with another pair, such
    // as a listener with no remote port, is not taken for the peer.
    if (found->id.idiag_sport != ask.request.id.idiag_sport ||
        found->id.idiag_dport != ask.request.id.idiag_dport) {
      continue;
    }
    // A socket that no process holds any more (closed: TIME_WAIT, an
    // orphaned FIN-WAIT) is reported as root's; it has no owner to trust.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

}  // namespace oculatra::web
