// A request as the routes see it, and the response they give: plain values,
// so that the routes know nothing of the server that carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer_owner.h"
#include "unique_fd.h"

namespace oculatra::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "HEAD", "POST"...
  std::string path;    // percent-decoded, without the query
  Fields query;        // decoded, in their order
  Fields headers;
  std::string body;
  Endpoint remote, local;

  // The first header of that name (any case), empty when there is none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  std::string param(const std::string& name) const;
  bool hasParam(const std::string& name) const;
};

// A body that goes on for as long as the client listens (server-sent
// events, a stream of frames). The server asks it for more whenever it is
// woken and at least once a second, from one thread at a time.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Appends what is to be sent now to `out` (nothing: not yet); false when
  // the stream has ended.
  virtual bool next(std::string& out) = 0;
  // `wake` may be called from any thread, any number of times, until the
  // stream is destroyed: each call makes the server ask next() soon.
  virtual void start(std::function<void()> wake) = 0;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string contentType;
  std::string body;
  // Instead of `body`: `fileSize` bytes of an open file, sent by the kernel.
  std::shared_ptr<const posix::UniqueFd> file;
  std::uint64_t fileSize = 0;
  // Instead of either: a body without an end, sent in chunks.
  std::shared_ptr<ResponseStream> stream;
  bool close = false;  // the connection ends after this response

  void setHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void setContent(std::string data, std::string type) {
    body = std::move(data);
    contentType = std::move(type);
  }
};

// Given the response to a request; may be called from any thread, once.
using Reply = std::function<void(Response)>;

// What serves the requests: answers each through its Reply, now or later.
using Handler = std::function<void(Request, Reply)>;

// Decodes %XX (and, in a query, '+'); false when an escape is malformed.
bool percentDecode(const std::string& text, bool query, std::string& out);

// Every byte of `text` but the unreserved ones (and '/' where `keepSlash`)
// as %XX: a name of any bytes, UTF-8 or not, as a URL carries it.
std::string percentEncode(const std::string& text, bool keepSlash);

// "a=1&b=%20" into its decoded fields; false when an escape is malformed.
bool parseQuery(const std::string& text, Fields& out);

}  // namespace oculatra::web
