/*
 * Serves JSON requests from local clients over stream sockets, inside the host's poll loop. Bytes
 * go from recv into a client's `in`, where receive cuts them into length-prefixed messages; answer
 * parses one, handle carries it out on the core, and queue appends the framed reply to `out` for
 * flush to send. Exposure programs are answered later, when the core calls programEnded, and
 * watchers get events from tellWatchers. Outside service a failed client only has its descriptor
 * closed; service removes it, so that clients_ keeps matching the poll entries.
 */
#include "control_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "camera_json.h"
#include "camera_settings.h"
#include "control_wire.h"
#include "live_view_wire.h"
#include "posix_ipc.h"

namespace oculatra::host {

using nlohmann::json;

namespace {

json refusal(const std::string& why) {
  return {{"ok", false}, {"error", why}};
}

// A setting's value as text: JSON strings as they are, numbers and booleans
// as they are written ("2", "0.5", "1").
std::optional<std::string> valueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return rangeText(value.get<double>());
  return std::nullopt;
}

}  // namespace

// The core keeps a pointer to this object until the destructor takes it back, so the core must
// outlive the channel.
ControlChannel::ControlChannel(int listenFd, uid_t user, HostCore& core, Log& log)
    : core_(core), log_(log), listener_{listenFd, user, kMaxClients, "camera channel", log} {
  core_.tellProgramsTo(this);
}

ControlChannel::~ControlChannel() {
  core_.tellProgramsTo(nullptr);
}

// Gives the listener's entry first, then one per client in the order of clients_; service finds
// them again by that position. While accepting is paused the listener's descriptor is -1, which
// poll ignores, so the places do not shift.
void ControlChannel::appendPollFds(std::vector<pollfd>& fds) const {
  const bool accepting = Clock::now() >= listener_.pausedUntil;
  fds.push_back({accepting ? listener_.fd : -1, POLLIN, 0});
  for (const Client& client : clients_) {
    // A client with much unread is not read from until it reads.
    const short in = client.out.size() < kMaxUnsent ? POLLIN : 0;
    fds.push_back(
        {client.fd.get(), static_cast<short>(in | (client.out.empty() ? 0 : POLLOUT)), 0});
  }
}

// The first loop only closes descriptors, because erasing a client there would shift the others
// away from their poll entries. Accepting comes last for the same reason: a new client has no
// entry in `fds` yet.
void ControlChannel::service(const pollfd* fds, Clock::time_point now) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    Client& client = clients_[i];
    const short got = fds[1 + i].revents;
    bool gone = (got & (POLLERR | POLLNVAL)) != 0;
    // A hang-up is read like data, since requests sent before it may still be in the socket; the
    // end shows when recv returns 0.
    if (!gone && (got & (POLLIN | POLLHUP))) gone = !receive(client, now);
    // Tried without waiting for POLLOUT, so an answer queued just above goes out in this round if
    // the socket has room.
    if (!gone && !client.out.empty()) gone = !flush(client);
    if (!gone && client.out.size() > 2 * kMaxUnsent) {
      log_.warning("camera channel: let a client go that read none of its answers");
      gone = true;
    }
    if (gone) client.fd = posix::UniqueFd();
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client& c) { return c.fd.get() < 0; }),
                 clients_.end());
  // Runs after the requests, so a change made by a "set" in this round can be told at once.
  tellWatchers(now);
  if (fds[0].revents & POLLIN) accept(now);
}

// A client told at 10.0 s, with a change at 10.2 s, asks for a call at 10.5 s. With nothing left
// to tell, the result is max(), which means no wake.
ControlChannel::Clock::time_point ControlChannel::wakeAt() const {
  // A watcher told less than kWatchInterval ago of a change not yet told.
  Clock::time_point wake = Clock::time_point::max();
  const std::uint64_t version = core_.descriptionVersion();
  for (const Client& client : clients_) {
    if (client.watching && client.toldVersion != version) {
      wake = std::min(wake, client.toldAt + kWatchInterval);
    }
  }
  return wake;
}

void ControlChannel::accept(Clock::time_point now) {
  for (;;) {
    posix::UniqueFd fd = acceptOwnUser(listener_, clients_.size(), now);
    if (fd.get() < 0) return;
    clients_.emplace_back();
    clients_.back().fd = std::move(fd);
    // Serials are not reused, so a waiter can name its client even after erasing has moved the
    // others within the vector.
    clients_.back().serial = nextSerial_++;
  }
}

bool ControlChannel::receive(Client& client, Clock::time_point now) {
  char chunk[16384];
  // The limit is tested between reads only. The whole messages of a chunk are all answered first,
  // so none stays behind in `in` with no further input to wake the loop for it.
  while (client.out.size() < kMaxUnsent) {
    const ssize_t n = recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::size_t at = 0;
    const auto size = static_cast<std::size_t>(n);
    // The chunk may hold the end of the oversized message and the start of the next one; only the
    // first part is dropped.
    if (client.skipping > 0) {
      at = static_cast<std::size_t>(std::min<std::uint64_t>(client.skipping, size));
      client.skipping -= at;
    }
    client.in.append(chunk + at, size - at);
    // Every whole message, in order.
    while (client.skipping == 0 && client.in.size() >= posix::kControlHeadSize) {
      const auto length =
          posix::getLe<std::uint32_t>(reinterpret_cast<const unsigned char*>(client.in.data()));
      // Drops the message but keeps the connection and its framing. If the head announces the
      // limit plus 100 bytes and 40 of them are here, those 40 go with the head and `skipping`
      // becomes the limit plus 60. The refusal carries no id, because the body is not parsed.
      if (length > posix::kControlMaxLength) {
        queue(client, refusal("a message is at most " + std::to_string(posix::kControlMaxLength) +
                              " bytes"));
        const std::size_t have = client.in.size() - posix::kControlHeadSize;
        client.skipping = length - std::min<std::uint64_t>(length, have);
        client.in.erase(0, posix::kControlHeadSize + std::min<std::size_t>(length, have));
        continue;
      }
      // The rest of the body has yet to come; what is here stays in `in` until the next read.
      if (client.in.size() < posix::kControlHeadSize + length) break;
      const std::string message = client.in.substr(posix::kControlHeadSize, length);
      client.in.erase(0, posix::kControlHeadSize + length);
      answer(client, message, now);
    }
  }
  return true;
}

void ControlChannel::answer(Client& client, const std::string& message, Clock::time_point now) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is refused like any
  // other request that is not an object.
  const json request = json::parse(message, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    queue(client, refusal("a request is one JSON object"));
    return;
  }
  json reply = handle(client, request, now);
  if (reply.is_null()) return;  // it comes when the program ends
  // The id is copied back as it came, whatever its JSON type, so that a client can match answers
  // that arrive out of order.
  if (const auto id = request.find("id"); id != request.end()) reply["id"] = *id;
  queue(client, reply);
}

json ControlChannel::handle(Client& client, const json& request, Clock::time_point now) {
  const auto what = request.find("request");
  if (what == request.end() || !what->is_string())
    return refusal("a request names its \"request\"");
  const std::string name = what->get<std::string>();
  if (name == "describe") {
    const std::optional<CameraDescription> description = core_.describe();
    if (!description) return refusal("Camera is not connected");
    return {{"ok", true}, {"camera", cameraJson(*description)}};
  }
  if (name == "set") {
    const auto setting = request.find("name");
    const auto value = request.find("value");
    if (setting == request.end() || !setting->is_string() || value == request.end()) {
      return refusal("set takes \"name\" and \"value\"");
    }
    const std::optional<std::string> text = valueText(*value);
    if (!text) return refusal("a setting's value is a string or a number");
    const SettingResult result = core_.setSetting(setting->get<std::string>(), *text);
    if (!result) return refusal(result.refusal);
    // Asked again after the change, so the answer shows the camera's state as it is now. The
    // setting was accepted, so "ok" stays true even if there is no description, and "camera" is
    // then null.
    const std::optional<CameraDescription> description = core_.describe();
    return {{"ok", true}, {"camera", description ? cameraJson(*description) : json(nullptr)}};
  }
  if (name == "watch") {
    const auto on = request.find("on");
    // Leaving out "on" means watch; a value that is not a boolean turns watching off.
    client.watching = on == request.end() || (on->is_boolean() && on->get<bool>());
    // What the client sees from now on is what it was last told: its next
    // change comes as an event.
    client.toldVersion = core_.descriptionVersion();
    client.toldAt = now;
    return {{"ok", true}, {"watching", client.watching}};
  }
  if (name == "bulb" || name == "bracket") return startProgram(client, name, request);
  return refusal("unknown request '" + name + "'");
}

// Returns a refusal, or null once the core has taken the program, which makes answer send nothing
// for now.
json ControlChannel::startProgram(Client& client, const std::string& name, const json& request) {
  std::string why;
  if (name == "bulb") {
    const auto seconds = request.find("seconds");
    if (seconds == request.end() || !seconds->is_number()) {
      return refusal("bulb takes \"seconds\", a number");
    }
    const std::optional<std::chrono::milliseconds> exposure =
        bulbExposure(seconds->get<double>(), why);
    if (!exposure) return refusal(why);
    why = core_.startBulb(*exposure);
  } else {
    const auto count = request.find("count");
    const auto ev = request.find("ev");
    if (count == request.end() || !count->is_number_integer() || ev == request.end() ||
        !ev->is_number()) {
      return refusal("bracket takes \"count\", a whole number, and \"ev\", a number");
    }
    // A count far out of range stays out of it, never wrapped into it.
    const long long shots = std::clamp<long long>(count->get<long long>(), -1, 100);
    why = core_.startBracket(static_cast<int>(shots), ev->get<double>());
  }
  if (!why.empty()) return refusal(why);
  const auto id = request.find("id");
  // Set only after the core has accepted, so a refused request does not displace the client that a
  // running program is to answer.
  waiter_ = Waiter{client.serial, id == request.end() ? json(nullptr) : *id};
  return nullptr;
}

// The waiter is taken out first, so one result answers at most one request. Without a waiter there
// is nobody to tell.
void ControlChannel::programEnded(const ProgramResult& result) {
  const std::optional<Waiter> waiter = std::exchange(waiter_, std::nullopt);
  if (!waiter) return;
  const auto client = std::find_if(clients_.begin(), clients_.end(),
                                   [&](const Client& c) { return c.serial == waiter->serial; });
  if (client == clients_.end()) return;  // it went away; the log has the pictures
  json pictures = json::array();
  for (const std::string& path : result.pictures) {
    // A picture without a path keeps its place as null, so the positions in the list still match
    // the exposures.
    pictures.push_back(path.empty() ? json(nullptr) : json(path));
  }
  json answer = {{"ok", result.error.empty()}, {"pictures", pictures}};
  if (result.group != 0) answer["group"] = result.group;
  if (!result.error.empty()) answer["error"] = result.error;
  if (!result.warning.empty()) answer["warning"] = result.warning;
  if (!waiter->id.is_null()) answer["id"] = waiter->id;
  queue(*client, answer);
  // Closed but not erased, since clients_ must not change size between the poll and service.
  if (!flush(*client)) client->fd = posix::UniqueFd();
}

void ControlChannel::tellWatchers(Clock::time_point now) {
  const std::uint64_t version = core_.descriptionVersion();
  // The outer optional says whether the core was asked, the inner one whether there is a camera.
  std::optional<std::optional<CameraDescription>> described;  // asked once, when needed
  for (Client& client : clients_) {
    if (!client.watching || client.toldVersion == version || now < client.toldAt + kWatchInterval) {
      continue;
    }
    if (!described) described = core_.describe();
    json event = {{"event", "changed"}};
    if (*described) {
      event["camera"] = cameraJson(**described);
    } else {
      event["camera"] = nullptr;
      event["error"] = "Camera is not connected";
    }
    // This version was read before describe was called, so a change that comes in between still
    // counts as untold and brings another event. Changes within one interval are merged into a
    // single event.
    client.toldVersion = version;
    client.toldAt = now;
    queue(client, event);
    if (!flush(client)) client.fd = posix::UniqueFd();
  }
}

void ControlChannel::queue(Client& client, const json& message) {
  // Text that is not valid UTF-8, as a file path may be, gets replacement characters; the default
  // handler would throw.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > posix::kControlMaxLength) {
    json tooLong = refusal("the answer is larger than a message may be");
    // The id is kept, so the client still learns which request failed.
    if (const auto id = message.find("id"); id != message.end()) tooLong["id"] = *id;
    text = tooLong.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  unsigned char head[posix::kControlHeadSize];
  posix::putLe<std::uint32_t>(head, static_cast<std::uint32_t>(text.size()));
  client.out.append(reinterpret_cast<const char*>(head), sizeof head);
  client.out.append(text);
}

bool ControlChannel::flush(Client& client) {
  while (!client.out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error, where SIGPIPE could end the host.
    // A partial send leaves the rest in `out` for a later round.
    const ssize_t n =
        send(client.fd.get(), client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    client.out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace oculatra::host
