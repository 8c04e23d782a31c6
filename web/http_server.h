// The HTTP/1.1 server under OculatraWeb: event-driven, on a few threads
// whatever the number of connections, so that slow or idle clients cost a
// socket each and never a thread. It bounds what a client can hold: the
// connections (one that is done or the longest idle one is closed to make
// room, never for a refused newcomer but one that is done), the time to
// send a request head, and the size of a head and of a body. Routes answer
// through a Reply, at once or from a thread of their own; files are sent by
// the kernel (sendfile) and streams wait without a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http_message.h"

namespace oculatra::web {

struct ServerLimits {
  std::size_t connections = 256;
  std::chrono::seconds headDeadline{15};  // from the first byte awaited to the end of the head
  std::chrono::seconds bodyDeadline{15};
  std::chrono::seconds writeStall{60};         // the longest a client may leave a response unread
  std::chrono::milliseconds streamTick{1000};  // a quiet stream is asked at least this often
  // How long a closing connection's remaining input is read, so that a reply
  // sent before the request was read whole is not lost to a reset.
  std::chrono::milliseconds linger{2000};
  std::size_t maxHead = 16 * 1024;
  std::size_t maxBody = 64 * 1024;
  int threads = 0;  // 0: one per core, at most 4
};

// Decides once per connection, before its first request is read: nothing
// to serve it, or the response every request on it gets (then it ends).
using Admission =
    std::function<std::optional<Response>(const Endpoint& remote, const Endpoint& local)>;

class HttpServer {
 public:
  HttpServer(Handler handler, Admission admission, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before listen(): serves HTTPS with the PEM certificate chain and key in
  // these files; empty, or why they cannot be used.
  std::string useTls(const std::string& certificateFile, const std::string& keyFile);
  // Listens on `host` ("127.0.0.1", "::", a name of this machine) and
  // `port` (0: any free one); the port it got, or 0 when it cannot.
  int listen(const std::string& host, int port);
  // Serves until stop(); returns at once when nothing listens.
  void run();
  // From any thread: no new connection, every one closed, run() returns.
  // Replies given after it go nowhere.
  void stop();

  struct Impl;  // the sessions reach it too

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace oculatra::web
