// What every request must show before it is served: from loopback, a peer
// socket of the user who runs the server (the kernel says whose it is, once
// per connection), so that another user of this machine is refused; then,
// once its head is read and before anything else, a Host that names this
// server (against DNS rebinding); nothing that a browser marks as asked for
// by anything but this origin (Sec-Fetch-Site: a page on another port of
// the same host is "same-site") but a top-level navigation to the page; for
// a request that changes something, the JSON content type (which no page
// elsewhere can send without a preflight, never granted here) and a
// same-origin Origin when a browser sends one; and, beyond loopback, the
// token, in an Authorization header only: no cookie, which a browser would
// also send to another user's server on another port of this host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http_message.h"
#include "options.h"

namespace oculatra::web {

struct Refusal {
  int status;  // 401, 403, 415
  std::string message;
};

class RequestGuard {
 public:
  RequestGuard(const WebOptions& options, std::string token);

  // Once per connection, before anything is read from it: empty when
  // requests from `remote` may be looked at.
  std::optional<Refusal> checkPeer(const Endpoint& remote, const Endpoint& local) const;
  // Empty when the request may be looked at: everything but the token.
  std::optional<Refusal> check(const Request& request) const;
  // Empty when the request carries the token, or none is needed.
  std::optional<Refusal> checkToken(const Request& request) const;
  // The page opened as /?token=SECRET: whether SECRET is the token (the page
  // then takes it from the address into the tab's own storage).
  bool offersToken(const Request& request) const;
  bool needsToken() const { return !token_.empty(); }
  // The port the server got, when it was asked for any free one.
  void listeningOn(int port) { port_ = port; }

 private:
  bool hostAllowed(const std::string& host) const;
  bool tokenMatches(const std::string& candidate) const;

  int port_;
  std::string scheme_;  // "http" or "https"
  std::string listenHost_;
  std::vector<std::string> names_;  // host names that mean this machine
  std::string token_;
};

// The secret in `path`: a regular file of ours, readable by us alone, not a
// link; empty with the reason when it is not usable.
std::string readTokenFile(const std::string& path, std::string& why);
// A secret in a file of the user's own with mode 0600: at least `shortest`
// printable characters; empty, with `why` naming `what`, otherwise.
std::string readSecretFile(const std::string& path, const std::string& what, std::size_t shortest,
                           std::string& why);

}  // namespace oculatra::web
