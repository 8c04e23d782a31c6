/*
 * Sends live-view frames and notices to connected viewers without blocking. A message is built
 * once and given to each viewer, which holds at most two: the one being sent and the newest one
 * waiting. flush pushes out what the socket takes, both when a message is given and when poll
 * reports room. Viewers that fail outside service only have their descriptor closed, and service
 * erases them, which keeps viewers_ in step with the poll entries.
 */
#include "live_channel.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "live_view_wire.h"
#include "posix_ipc.h"

namespace oculatra::host {

using posix::LiveMessage;

LiveChannel::LiveChannel(int listenFd, uid_t user, Log& log)
    : log_(log), listener_{listenFd, user, kMaxViewers, "live view", log} {}

LiveChannel::Message LiveChannel::messageOf(LiveMessage kind,
                                            std::shared_ptr<const std::vector<unsigned char>> body,
                                            std::optional<std::int64_t> madeAtUs) {
  Message message;
  const std::size_t timeSize = madeAtUs ? posix::kLiveFrameTimeSize : 0;
  posix::putLe<std::uint32_t>(message.head, static_cast<std::uint32_t>(kind));
  // The length counts the time and the body but not the kind and length fields. For a frame, the
  // time sits in `head` after those two, so the picture itself is shared between viewers and not
  // copied.
  posix::putLe<std::uint32_t>(message.head + 4,
                              static_cast<std::uint32_t>(timeSize + body->size()));
  if (madeAtUs)
    posix::putLe<std::uint64_t>(message.head + 8, static_cast<std::uint64_t>(*madeAtUs));
  message.headSize = posix::kLiveHeadSize + timeSize;
  message.body = std::move(body);
  return message;
}

LiveChannel::Message LiveChannel::textMessage(LiveMessage kind, const std::string& text) {
  return messageOf(kind,
                   std::make_shared<const std::vector<unsigned char>>(text.begin(), text.end()));
}

void LiveChannel::appendPollFds(std::vector<pollfd>& fds) const {
  const bool accepting = Clock::now() >= listener_.pausedUntil;
  fds.push_back({accepting ? listener_.fd : -1, POLLIN, 0});
  for (const Viewer& viewer : viewers_) {
    const short events = POLLIN | (viewer.sending ? POLLOUT : 0);
    fds.push_back({viewer.fd.get(), events, 0});
  }
}

void LiveChannel::service(const pollfd* fds, Clock::time_point now) {
  for (std::size_t i = 0; i < viewers_.size(); ++i) {
    const short got = fds[1 + i].revents;
    bool gone = (got & (POLLERR | POLLNVAL)) != 0;
    if (got & (POLLIN | POLLHUP)) {
      // A viewer says nothing: what it sends is dropped, and its end is its leaving.
      char scrap[256];
      // One read a round is enough: poll reports the socket again while bytes remain.
      const ssize_t n = recv(viewers_[i].fd.get(), scrap, sizeof scrap, MSG_DONTWAIT);
      gone = gone || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (!gone && (got & POLLOUT)) gone = !flush(viewers_[i]);
    if (gone) viewers_[i].fd = posix::UniqueFd();
  }
  const std::size_t before = viewers_.size();
  // Also removes viewers whose descriptor giveAll closed since the last round, so the count and
  // the time of the last leaving take them in too.
  viewers_.erase(std::remove_if(viewers_.begin(), viewers_.end(),
                                [](const Viewer& v) { return v.fd.get() < 0; }),
                 viewers_.end());
  if (viewers_.size() < before) {
    log_.debug("live view: " + std::to_string(viewers_.size()) + " watching");
    if (viewers_.empty()) lastLeft_ = now;
  }
  // Nobody has watched for a while: what was wrong is asked again when one comes.
  if (!wanted(now)) problem_.reset();
  // Last, because a viewer taken now has no entry in `fds`.
  if (fds[0].revents & POLLIN) accept(now);
}

void LiveChannel::accept(Clock::time_point now) {
  for (;;) {
    posix::UniqueFd fd = acceptOwnUser(listener_, viewers_.size(), now);
    if (fd.get() < 0) return;
    viewers_.push_back({std::move(fd), std::nullopt, 0, std::nullopt});
    Viewer& viewer = viewers_.back();
    // The greeting takes the sending place and a known problem waits behind it, so the viewer gets
    // the version before anything else.
    give(viewer, textMessage(LiveMessage::Hello, posix::kLiveVersion));
    if (problem_) give(viewer, *problem_);
    if (!flush(viewer)) {
      viewers_.pop_back();
      continue;
    }
    log_.debug("live view: " + std::to_string(viewers_.size()) + " watching");
  }
}

// Before the first viewer, lastLeft_ is the earliest time there is, so the grace period is long
// past and the answer is false.
bool LiveChannel::wanted(Clock::time_point now) const {
  return !viewers_.empty() || now < lastLeft_ + kGrace;
}

LiveChannel::Clock::time_point LiveChannel::wakeAt() const {
  return viewers_.empty() && lastLeft_ != Clock::time_point::min() ? lastLeft_ + kGrace
                                                                   : Clock::time_point::max();
}

void LiveChannel::frame(const LiveFrame& frame) {
  // A frame shows that the view works again, so later viewers are not told the old problem, even
  // if this frame is too large to send.
  problem_.reset();
  if (frame.jpeg->size() + posix::kLiveFrameTimeSize > posix::kLiveMaxLength) {
    log_.warning("live view: a frame of " + std::to_string(frame.jpeg->size()) +
                 " bytes was not sent");
    return;
  }
  giveAll(messageOf(LiveMessage::Frame, frame.jpeg, frame.madeAtUs));
}

void LiveChannel::unavailable(const std::string& why) {
  problem_ = textMessage(LiveMessage::Unavailable, why);
  log_.info("live view: " + why);
  giveAll(*problem_);
}

void LiveChannel::giveAll(const Message& message) {
  for (Viewer& viewer : viewers_) {
    give(viewer, message);
    if (!flush(viewer)) viewer.fd = posix::UniqueFd();
  }
}

// The message under way is not replaced, since a viewer that has part of it needs the rest to find
// the next head. If frames 2, 3 and 4 come while 1 is being sent, the viewer gets 1 and then 4.
void LiveChannel::give(Viewer& viewer, const Message& message) {
  if (!viewer.sending) {
    viewer.sending = message;
    viewer.sent = 0;
  } else {
    viewer.next = message;  // whatever waited is older: skipped
  }
}

bool LiveChannel::flush(Viewer& viewer) {
  // giveAll may have closed this viewer already; it stays in the list until service runs.
  if (viewer.fd.get() < 0) return false;
  while (viewer.sending) {
    const Message& message = *viewer.sending;
    // `sent` counts over head and body together. With a 16-byte head and a 1000-byte body, 10 sent
    // leaves 6 of the head and the whole body; 300 sent leaves only the body from byte 284 on, 716
    // bytes.
    const std::size_t total = message.headSize + message.body->size();
    iovec parts[2];
    int count = 0;
    if (viewer.sent < message.headSize) {
      // iovec takes a pointer to non-const, though sendmsg only reads from it.
      parts[count++] = {const_cast<unsigned char*>(message.head) + viewer.sent,
                        message.headSize - viewer.sent};
    }
    const std::size_t bodySent =
        viewer.sent > message.headSize ? viewer.sent - message.headSize : 0;
    if (bodySent < message.body->size()) {
      parts[count++] = {const_cast<unsigned char*>(message.body->data()) + bodySent,
                        message.body->size() - bodySent};
    }
    msghdr header{};
    header.msg_iov = parts;
    header.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n =
        count == 0 ? 0 : sendmsg(viewer.fd.get(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    viewer.sent += static_cast<std::size_t>(n);
    if (viewer.sent < total) continue;
    viewer.sending = std::move(viewer.next);
    // A moved-from optional still holds a value, so without the reset the spent message would be
    // taken for one more to send.
    viewer.next.reset();
    viewer.sent = 0;
  }
  return true;
}

}  // namespace oculatra::host
