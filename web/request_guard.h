// What every request must show before it is served: from loopback, a peer
// socket of the user who runs the server (the kernel says whose it is, once
// per connection), so that another user of this machine is refused; then,
// once its head is read and before anything else, a Host that names this server (against DNS
// rebinding); nothing that a browser marks as asked for by another site
// (Sec-Fetch-Site) but a link to the page; for a request that changes
// something, a same-origin Origin when a browser sends one; and the token
// when the server listens beyond loopback.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_message.h"
#include "options.h"

namespace oculatra::web {

struct Refusal {
  int status;  // 401, 403
  std::string message;
};

class RequestGuard {
 public:
  RequestGuard(const WebOptions& options, std::string token);

  // Once per connection, before anything is read from it: empty when
  // requests from `remote` may be looked at.
  std::optional<Refusal> checkPeer(const Endpoint& remote, const Endpoint& local) const;
  // Empty when the request may be served.
  std::optional<Refusal> check(const Request& request) const;
  // A page opened as /?token=SECRET with the right secret: the cookie that
  // carries it from now on (empty when there is none to set).
  std::string cookieFor(const Request& request) const;
  bool needsToken() const { return !token_.empty(); }
  // The port the server got, when it was asked for any free one.
  void listeningOn(int port) { port_ = port; }

 private:
  bool hostAllowed(const std::string& host) const;
  bool tokenMatches(const std::string& candidate) const;

  int port_;
  std::string listenHost_;
  std::vector<std::string> names_;  // host names that mean this machine
  std::string token_;
};

// The secret in `path`: a regular file of ours, readable by us alone, not a
// link; empty with the reason when it is not usable.
std::string readTokenFile(const std::string& path, std::string& why);

}  // namespace oculatra::web
