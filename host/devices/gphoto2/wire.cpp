/*
 * Packs typed fields into a message body and moves each message as a single packet, head first,
 * with an optional descriptor as ancillary data. Writing only grows the body and marks it invalid
 * at a bound; reading moves a cursor that never passes the body's end. The receiver checks the
 * packet's size, head and descriptors before it fills the caller's message, which is otherwise
 * left alone.
 */
#include "wire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace oculatra::gphoto2 {
namespace {

constexpr std::size_t kHeadSize = 16;

// Copied as raw memory in the machine's own byte order, which suits two processes on one host.
// `zero` takes the place that padding might, and the assertion holds the layout to 4 + 4 + 8
// bytes.
struct Head {
  std::uint32_t kind;
  std::uint32_t zero;
  std::uint64_t bodySize;
};
static_assert(sizeof(Head) == kHeadSize);

// Closes every descriptor a refused message brought.
void closeRights(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length counts the control header too: with a 16-byte header, a length of 24 means 8
    // bytes of data, so two descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      posix::UniqueFd{fd};
    }
  }
}

}  // namespace

void Message::append(const void* data, std::size_t size) {
  // Nothing is added in part: with 65,530 bytes held, a u64 would make 65,538, over 65,536, so the
  // body stays as it is and the message can no longer be sent.
  if (body_.size() + size > kMaxMessage) {
    valid_ = false;
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  body_.insert(body_.end(), bytes, bytes + size);
}

bool Message::take(void* data, std::size_t size) {
  // The cursor is never past the end, so this subtraction cannot wrap, as adding a huge size to
  // the cursor could.
  if (body_.size() - readAt_ < size) return false;
  std::memcpy(data, body_.data() + readAt_, size);
  readAt_ += size;
  return true;
}

Message& Message::u32(std::uint32_t value) {
  append(&value, sizeof value);
  return *this;
}

Message& Message::u64(std::uint64_t value) {
  append(&value, sizeof value);
  return *this;
}

Message& Message::text(const std::string& value) {
  if (value.size() > kMaxText) {
    valid_ = false;
    return *this;
  }
  u32(static_cast<std::uint32_t>(value.size()));
  append(value.data(), value.size());
  return *this;
}

bool Message::read(std::uint32_t& value) {
  return take(&value, sizeof value);
}

bool Message::read(std::uint64_t& value) {
  return take(&value, sizeof value);
}

bool Message::read(std::string& value) {
  std::uint32_t size = 0;
  // The claimed length is checked against what is left before any byte is copied. A failure here
  // leaves the cursor behind the length, so the message is of no more use for reading.
  if (!read(size) || size > kMaxText || body_.size() - readAt_ < size) return false;
  value.assign(reinterpret_cast<const char*>(body_.data() + readAt_), size);
  readAt_ += size;
  return true;
}

bool sendMessage(int socket, const Message& message, bool mayWait) {
  if (!message.valid()) return false;
  Head head{message.kind_, 0, message.body_.size()};
  iovec parts[2] = {{&head, sizeof head},
                    {const_cast<unsigned char*>(message.body_.data()), message.body_.size()}};
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = message.body_.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (message.fd.get() >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = message.fd.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE.
  const int flags = MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT);
  for (;;) {
    const ssize_t sent = sendmsg(socket, &header, flags);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(sizeof head + message.body_.size());
  }
}

Received receiveMessage(int socket, Message& message, bool wait) {
  // The largest message and a byte more, so that a longer one shows as cut.
  std::vector<unsigned char> buffer(kHeadSize + kMaxMessage + 1);
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  // Room for several descriptors lets a packet with too many be counted and its descriptors
  // closed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(socket, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR);
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? Received::Nothing : Received::Closed;
  if (got == 0) return Received::Closed;
  Head head{};
  if (static_cast<std::size_t>(got) >= kHeadSize) std::memcpy(&head, buffer.data(), kHeadSize);
  // One descriptor at most, whole; a cut packet or a head that lies is bad.
  int fds = 0;
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      fds += static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      if (fds == 1) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
  }
  // The order matters: the size is tested before the head's size is subtracted, which would wrap
  // for a short packet. A body of one u32 must come as 20 bytes with bodySize 4.
  if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
      static_cast<std::size_t>(got) < kHeadSize || head.zero != 0 ||
      head.bodySize != static_cast<std::uint64_t>(got) - kHeadSize || fds > 1) {
    // The kernel has already opened the descriptors in this process, so refusing the packet
    // without this would leak them.
    closeRights(header);
    return Received::Bad;
  }
  // A fresh message also sets the read cursor back to the start.
  message = Message(head.kind);
  message.body_.assign(buffer.begin() + kHeadSize, buffer.begin() + got);
  message.fd = posix::UniqueFd(fd);
  return Received::Message;
}

}  // namespace oculatra::gphoto2
