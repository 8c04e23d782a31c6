/*
 * Decides whether a connection and its requests may be served. checkPeer judges the connection by
 * the user behind it, check judges the headers that tell where a request comes from, and
 * checkToken judges the bearer token; each gives a Refusal with status and text, or nothing when
 * it has no objection. The accepted host names, port, scheme and token are fixed in the
 * constructor, and the checks only read them.
 */
#include "request_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "peer_owner.h"
#include "secret_file.h"
#include "unique_fd.h"

namespace oculatra::web {
namespace {

// Expects the bare address: the brackets of an IPv6 host are taken off by splitHost. Sixteen bytes
// hold either kind.
bool isIpLiteral(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "name:port", "[v6]:port" or "name" into its host and port (0: none).
bool splitHost(const std::string& value, std::string& host, int& port) {
  port = 0;
  std::string rest;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string::npos) return false;
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    // The first colon splits, so an IPv6 address without brackets is refused: "::1" leaves an
    // empty host and a port that is not digits.
    const std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string::npos ? "" : value.substr(colon);
  }
  if (!rest.empty()) {
    // A colon and one to five digits: "[::1]:8190" leaves ":8190" here. The limit keeps the number
    // at 99999 or less, so the sum below cannot overflow.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
    port = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
      port = port * 10 + (rest[i] - '0');
    }
  }
  host = lower(host);
  return !host.empty();
}

// Whether a Content-Type names JSON ("application/json; charset=utf-8" too).
bool isJsonType(const std::string& value) {
  // Without a semicolon find gives npos and the whole value is kept. "Application/JSON ;
  // charset=utf-8" becomes "application/json" after the blanks are trimmed.
  const std::string type = lower(value.substr(0, value.find(';')));
  const std::size_t first = type.find_first_not_of(" \t");
  const std::size_t last = type.find_last_not_of(" \t");
  return first != std::string::npos && type.substr(first, last - first + 1) == "application/json";
}

}  // namespace

RequestGuard::RequestGuard(const WebOptions& options, std::string token)
    : port_(options.port),
      scheme_(options.tlsCert.empty() ? "http" : "https"),
      listenHost_(lower(options.host)),
      token_(std::move(token)) {
  names_ = {"localhost", "127.0.0.1", "::1", listenHost_};
  // Zeroed and passed one byte short, so the name stays terminated even if gethostname cuts it.
  char name[256] = "";
  // The machine's own name is accepted only when the server listens beyond loopback.
  if (!isLoopback(options.host) && gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    const std::string full = lower(name);
    names_.push_back(full);
    // "cam.lan" is accepted as "cam" too; a name without a dot is merely listed twice.
    names_.push_back(full.substr(0, full.find('.')));
  }
}

bool RequestGuard::hostAllowed(const std::string& value) const {
  std::string host;
  int port = 0;
  // A Host without a port passes; one that names a port must name the listening one.
  if (!splitHost(value, host, port) || (port != 0 && port != port_)) return false;
  if (std::find(names_.begin(), names_.end(), host) != names_.end()) return true;
  // Listening on every address, any address literal names this machine: a
  // literal cannot be rebound to another site, as a name can.
  const bool wildcard = listenHost_ == "0.0.0.0" || listenHost_ == "::";
  return wildcard && isIpLiteral(host);
}

// Only a differing length returns early. An empty candidate would match an empty token, so both
// callers rule out an empty token first.
bool RequestGuard::tokenMatches(const std::string& candidate) const {
  if (candidate.size() != token_.size()) return false;
  unsigned char differ = 0;  // the same time whatever the first wrong byte
  for (std::size_t i = 0; i < token_.size(); ++i) {
    // Differences are gathered with OR, so one wrong byte anywhere leaves a bit set to the end.
    differ |= static_cast<unsigned char>(candidate[i] ^ token_[i]);
  }
  return differ == 0;
}

std::optional<Refusal> RequestGuard::checkPeer(const Endpoint& remote,
                                               const Endpoint& local) const {
  // Beyond loopback the token decides; on it, whose socket connects.
  if (!isLoopbackAddress(remote.address)) return std::nullopt;
  const std::optional<uid_t> peer = loopbackPeerUid(remote, local);
  if (!peer) {
    return Refusal{403,
                   "this server serves the user who runs it only, and whose this connection is "
                   "cannot be told (closed before it was taken, or no sock_diag in this kernel)"};
  }
  // Compared with the effective user, so another account is refused, root included unless the
  // server runs as root.
  if (*peer != geteuid()) return Refusal{403, "this server serves the user who runs it only"};
  return std::nullopt;
}

// The Host is settled first because the Origin comparison at the end builds on it.
std::optional<Refusal> RequestGuard::check(const Request& request) const {
  if (!request.hasHeader("Host") || !hostAllowed(request.header("Host"))) {
    return Refusal{403, "this server does not answer to the host '" + request.header("Host") + "'"};
  }
  // What a browser asks for on behalf of anything but this origin: only a
  // top-level navigation to the page itself is followed, no picture,
  // thumbnail, stream or call is served to it. Scripts send no such header.
  if (request.hasHeader("Sec-Fetch-Site")) {
    const std::string site = request.header("Sec-Fetch-Site");
    // A link on another site may open the page, as GET "/" in navigate mode. An image tag there
    // asking for a picture has another path and mode and is refused.
    const bool navigation = request.method == "GET" && request.path == "/" &&
                            request.header("Sec-Fetch-Mode") == "navigate";
    // "none" is what a browser sends when the user started the request, for example by typing the
    // address.
    if (site != "same-origin" && site != "none" && !navigation) {
      return Refusal{403, "requests from another site are refused"};
    }
  }
  if (request.method != "GET" && request.method != "HEAD") {
    // A plain HTML form cannot send this type, and a script on another origin must first ask by a
    // CORS preflight.
    if (!isJsonType(request.header("Content-Type"))) {
      return Refusal{415, "a request that changes something must be sent as application/json"};
    }
    if (request.hasHeader("Origin") &&
        request.header("Origin") != scheme_ + "://" + request.header("Host")) {
      return Refusal{403, "requests from another site are refused"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> RequestGuard::checkToken(const Request& request) const {
  if (token_.empty()) return std::nullopt;
  const std::string authorization = request.header("Authorization");
  // A shorter or absent value simply compares unequal, and past this line the value has at least
  // seven characters, so substr(7) cannot throw.
  if (authorization.compare(0, 7, "Bearer ") != 0) {
    return Refusal{401, "a token is needed: open the page with ?token=..."};
  }
  // 401 tells the client to supply a token, 403 that the one it sent does not match.
  if (!tokenMatches(authorization.substr(7))) return Refusal{403, "the token is wrong"};
  return std::nullopt;
}

// The token is accepted as a parameter on the page's own path only; checkToken looks at the header
// alone.
bool RequestGuard::offersToken(const Request& request) const {
  return !token_.empty() && request.path == "/" && request.hasParam("token") &&
         tokenMatches(request.param("token"));
}

std::string readTokenFile(const std::string& path, std::string& why) {
  return posix::readSecretFile(path, "token", 16, why);
}

}  // namespace oculatra::web
