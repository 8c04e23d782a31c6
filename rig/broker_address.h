// Where a rig's broker is: mqtt://[user@]host[:port] or mqtts://... (TLS).
// The password is never part of it: it comes from a file of its own.
#pragma once

#include <optional>
#include <string>

namespace oculatra::rig {

struct BrokerAddress {
  bool tls = false;
  std::string user;  // empty: none
  std::string host;  // a name, an IPv4 address or an IPv6 one without its brackets
  int port = 1883;   // 8883 for mqtts
};

// Nothing, with `why`, for what is not such an address (a password in it too).
std::optional<BrokerAddress> parseBrokerUrl(const std::string& url, std::string& why);

}  // namespace oculatra::rig
