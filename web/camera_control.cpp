/*
 * Asks a camera host one JSON question over a socket and reads one JSON answer. A length in a
 * fixed-size head goes before the text in both directions. One deadline, taken before the
 * connection is made, covers sending and receiving together, and ready() checks it and the cancel
 * flag before each transfer. A failure comes back as a text in place of the answer.
 */
#include "camera_control.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "control_wire.h"
#include "host_socket.h"
#include "live_view_wire.h"
#include "unique_fd.h"

namespace oculatra::web {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kNotRunning = "Oculatra is not running";

struct Wait {
  Clock::time_point until;
  const std::atomic<bool>* cancel;
};

// Waits until `fd` is ready for `events`, the wait passes or is cancelled.
bool ready(int fd, short events, const Wait& wait) {
  for (;;) {
    if (wait.cancel != nullptr && wait.cancel->load()) return false;
    // Whole milliseconds: a rest under 1 ms counts as passed, so poll never gets a negative
    // timeout, which would wait without end.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait.until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // Slices of at most 200 ms, so that a cancel is seen while the host is silent.
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool sendWhole(int fd, const std::string& data, const Wait& until) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!ready(fd, POLLOUT, until)) return false;
    // A host that hung up gives an error here instead of a SIGPIPE, which by default would end the
    // server; MSG_DONTWAIT keeps send from blocking past the deadline.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveWhole(int fd, char* out, std::size_t size, const Wait& until) {
  std::size_t got = 0;
  while (got < size) {
    if (!ready(fd, POLLIN, until)) return false;
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ControlAnswer askCamera(const std::string& camera, const nlohmann::json& request,
                        std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
  const Wait until{Clock::now() + limit, cancel};
  posix::UniqueFd fd = connectToHost(camera, posix::kControlName, posix::kControlSuffix);
  if (fd.get() < 0) return {std::nullopt, kNotRunning};
  // Bytes that are not UTF-8 are replaced; dump would otherwise throw on them.
  const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string message(posix::kControlHeadSize, '\0');
  posix::putLe<std::uint32_t>(reinterpret_cast<unsigned char*>(message.data()),
                              static_cast<std::uint32_t>(text.size()));
  message += text;
  unsigned char head[posix::kControlHeadSize];
  if (!sendWhole(fd.get(), message, until) ||
      !receiveWhole(fd.get(), reinterpret_cast<char*>(head), sizeof head, until)) {
    return {std::nullopt, "the camera's host did not answer in time"};
  }
  const std::uint32_t length = posix::getLe<std::uint32_t>(head);
  // Checked before the buffer is made, so that a wrong head cannot ask for up to 4 GiB.
  if (length > posix::kControlMaxLength)
    return {std::nullopt, "the camera's host answered wrongly"};
  std::string body(length, '\0');
  if (!receiveWhole(fd.get(), body.data(), body.size(), until)) {
    return {std::nullopt, "the camera's host did not answer in time"};
  }
  // Parsed without exceptions: bad or empty text gives a discarded value, refused below.
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return {std::nullopt, "the camera's host answered wrongly"};
  }
  return {std::move(answer), {}};
}

}  // namespace oculatra::web
