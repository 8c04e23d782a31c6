// The command line of OculatraWeb.
#pragma once

#include <optional>
#include <string>

namespace oculatra::web {

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 8190;
  std::string tokenFile;        // empty: no token (loopback only)
  int pictures = 12;            // thumbnails on the page
  std::string tlsCert, tlsKey;  // both or neither: HTTPS
  int decodeLimitMiB = 256;     // what one thumbnail's decode may allocate
  // The rig this machine's cameras join (--mqtt); empty: none.
  std::string mqttUrl, rig, node;  // node: the host's name by default
  std::string mqttPasswordFile, mqttCaFile;
};

struct WebParse {
  std::optional<WebOptions> options;
  std::string error;  // why the command line is wrong
  bool help = false;
};

extern const char kWebUsage[];

WebParse parseWebOptions(int argc, const char* const* argv);

// Whether an address is the machine's own loopback: 127.0.0.0/8, ::1 or
// "localhost".
bool isLoopback(const std::string& host);

}  // namespace oculatra::web
