/*
 * Splits a broker's URL into its parts by peeling them off in order: scheme, a trailing slash, the
 * user, then host and port. Each step shortens `rest` for the next, so the order matters. The
 * first part that does not fit ends the parse with a reason in `why`, and the half-filled address
 * is dropped.
 */
#include "broker_address.h"

#include <cstdlib>

namespace oculatra::rig {

std::optional<BrokerAddress> parseBrokerUrl(const std::string& url, std::string& why) {
  BrokerAddress address;
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    address.tls = true;
    address.port = 8883;
    rest = url.substr(8);
  } else {
    why = "the broker's address is mqtt://[user@]host[:port] or mqtts://...";
    return std::nullopt;
  }
  // Just one slash is forgiven; a longer path stays in the host or port and is refused below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    address.user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // A colon before the '@' would introduce a password, so "ann:pw@host" is refused while
    // "ann@host" gives the user "ann".
    if (address.user.empty() || address.user.find(':') != std::string::npos) {
      why = "the broker's address names a user and no password (that goes in its own file)";
      return std::nullopt;
    }
  }
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      why = "an IPv6 address without its ']'";
      return std::nullopt;
    }
    // For "[::1]:1884" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // `after` is ":1884".
    address.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      why = "something after the IPv6 address that is no port";
      return std::nullopt;
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is refused: "fe80::1"
    // would give the port ":1", which is no number.
    const std::size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
    // An empty port means the default stays. "host:" must not pass for that, so it gets a text
    // that the number check refuses.
    if (colon != std::string::npos && port.empty()) port = "-";
  }
  const bool plain = address.host.find_first_of("/?#@ ") == std::string::npos;
  if (address.host.empty() || !plain) {
    why = "the broker's address names no host";
    return std::nullopt;
  }
  if (!port.empty()) {
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // strtol saturates on overflow, so a huge number is still above 65535 and is refused. *end
    // catches trailing text such as "1883x".
    if (*end != '\0' || number < 1 || number > 65535) {
      why = "the broker's port must be a number from 1 to 65535";
      return std::nullopt;
    }
    address.port = static_cast<int>(number);
  }
  return address;
}

}  // namespace oculatra::rig
