#include "http_server.h"

#include <strings.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace oculatra::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using HeadMessage = http::response<http::empty_body>;

// What the server refuses by itself, in the API's JSON form.
Response errorResponse(int status, const std::string& text) {
  Response response;
  response.status = status;
  response.setContent("{\"error\":\"" + text + "\"}", "application/json");
  response.close = true;
  return response;
}

// Bytes sent from a file before other connections on the thread get a turn.
constexpr std::size_t kFileSlice = 8 << 20;
// How long a closing connection's remaining input is read, so that a reply
// sent before the request was read whole is not lost to a reset.
constexpr std::chrono::seconds kLinger{2};

Endpoint endpointOf(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return {address.to_string(), endpoint.port()};
}

}  // namespace

class Session;

struct HttpServer::Impl {
  Impl(Handler h, Admission a, ServerLimits l)
      : handler(std::move(h)), admission(std::move(a)), limits(l), retry(io) {}

  void accept();
  // Makes room for `session` and lists it; false when every connection is busy.
  bool enrol(const std::shared_ptr<Session>& session);
  void forget(Session& session);

  Handler handler;
  Admission admission;
  ServerLimits limits;
  std::atomic<bool> stopping{false};
  // Declared before the context, so that sessions it destroys find them.
  std::mutex mutex;
  std::list<std::weak_ptr<Session>> sessions;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry;  // accepting again after running out of descriptors
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// One connection, on a strand of its own: read a head, its body, hand the
// request to the handler, send its response, and again while it keeps alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {}
  ~Session() { server_.forget(*this); }

  void start() {
    beast::error_code ec;
    tcp::socket& socket = stream_.socket();
    socket.set_option(tcp::no_delay(true), ec);  // a small answer leaves at once
    socket.native_non_blocking(true, ec);
    remote_ = endpointOf(socket.remote_endpoint(ec));
    local_ = endpointOf(socket.local_endpoint(ec));
    if (server_.admission) refusal_ = server_.admission(remote_, local_);
    readHead();
  }

  // From any thread: the connection ends.
  void end() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  bool idle(Clock::time_point& since) const {
    since = Clock::time_point(Clock::duration(idleSince_.load()));
    return idle_.load();
  }

  std::list<std::weak_ptr<Session>>::iterator entry;
  bool listed = false;  // under the server's mutex

 private:
  void setIdle(bool idle) {
    if (idle) idleSince_ = Clock::now().time_since_epoch().count();
    idle_ = idle;
  }

  void readHead() {
    setIdle(true);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHead));
    parser_->body_limit(server_.limits.maxBody);
    stream_.expires_after(server_.limits.headDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) return failed(ec);
    setIdle(false);
    if (refusal_) {
      Response refusal = *refusal_;
      refusal.close = true;
      return respond(std::move(refusal));
    }
    const auto& head = parser_->get();
    if (!parser_->is_done() &&
        strcasecmp(std::string(head[http::field::expect]).c_str(), "100-continue") == 0) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.limits.writeStall);
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(server_.limits.bodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->failed(ec);
                       self->dispatch();
                     });
  }

  // A request that could not be read: some are answered, the rest end.
  void failed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return respond(errorResponse(413, "the request body is larger than " +
                                            std::to_string(server_.limits.maxBody / 1024) +
                                            " KiB"));
    }
    if (ec == http::error::header_limit) {
      return respond(errorResponse(431, "the request head is larger than " +
                                            std::to_string(server_.limits.maxHead / 1024) +
                                            " KiB"));
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return respond(errorResponse(400, "bad request"));
    }
    close();
  }

  void dispatch() {
    auto& message = parser_->get();
    Request request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    const std::size_t question = target.find('?');
    if (target.empty() || target[0] != '/' ||
        !percentDecode(target.substr(0, question), false, request.path) ||
        (question != std::string::npos &&
         !parseQuery(target.substr(question + 1), request.query))) {
      return respond(errorResponse(400, "bad request"));
    }
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.remote = remote_;
    request.local = local_;
    keepAlive_ = message.keep_alive();
    headOnly_ = message.method() == http::verb::head;
    version_ = message.version();
    Reply reply = [self = shared_from_this()](Response response) {
      asio::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->respond(std::move(response));
      });
    };
    try {
      server_.handler(std::move(request), reply);
    } catch (const std::exception&) {
      reply(errorResponse(500, "the request cannot be served"));
    }
  }

  template <typename Body>
  void fillHead(http::response<Body>& head, const Response& response, bool keep) const {
    head.result(static_cast<unsigned>(response.status));
    head.version(version_);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (!response.contentType.empty()) head.set(http::field::content_type, response.contentType);
    head.keep_alive(keep);
  }

  void respond(Response response) {
    if (closed_) return;
    keep_ = keepAlive_ && !response.close && !server_.stopping && !response.stream;
    if (!response.stream && !response.file) {
      // Head and body in one write.
      auto message = std::make_shared<http::response<http::string_body>>();
      fillHead(*message, response, keep_);
      message->content_length(response.body.size());
      if (!headOnly_) message->body() = std::move(response.body);
      stream_.expires_after(server_.limits.writeStall);
      http::async_write(stream_, *message,
                        [self = shared_from_this(), message](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->finish();
                        });
      return;
    }
    auto head = std::make_shared<HeadMessage>();
    fillHead(*head, response, keep_);
    if (response.stream) {
      head->chunked(true);
      if (!headOnly_) body_ = std::move(response.stream);
    } else {
      head->content_length(response.fileSize);
      file_ = std::move(response.file);
      offset_ = 0;
      fileEnd_ = headOnly_ ? 0 : response.fileSize;
    }
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    stream_.expires_after(server_.limits.writeStall);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->afterHead();
        });
  }

  void afterHead() {
    if (body_) {
      body_->start([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          asio::post(self->stream_.get_executor(), [self] {
            self->woken_ = true;
            self->timer_.cancel();
          });
        }
      });
      return pump();
    }
    if (file_) return sendFile();
    finish();
  }

  // The file from the kernel's cache to the socket, without a copy here.
  void sendFile() {
    const int socket = stream_.socket().native_handle();
    std::size_t slice = 0;
    while (offset_ < static_cast<off_t>(fileEnd_)) {
      const std::size_t want = std::min<std::uint64_t>(fileEnd_ - offset_, 1 << 20);
      const ssize_t sent = ::sendfile(socket, file_->get(), &offset_, want);
      if (sent > 0) {
        slice += static_cast<std::size_t>(sent);
        if (slice >= kFileSlice) {
          asio::post(stream_.get_executor(), [self = shared_from_this()] { self->sendFile(); });
          return;
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timer_.expires_after(server_.limits.writeStall);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->close();  // the client stopped reading
        });
        stream_.socket().async_wait(tcp::socket::wait_write,
                                    [self = shared_from_this()](beast::error_code ec) {
                                      self->timer_.cancel();
                                      if (ec || self->closed_) return self->close();
                                      self->sendFile();
                                    });
        return;
      }
      return close();  // the file shrank, or the socket failed: the body cannot end well
    }
    file_.reset();
    finish();
  }

  // Asks the stream for more: when woken, after each write, and every tick.
  void pump() {
    if (closed_) return;
    std::string out;
    if (server_.stopping || !body_->next(out)) {
      body_.reset();
      chunk_ = "0\r\n\r\n";
      return writeChunk(false);
    }
    if (!out.empty()) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", out.size());
      chunk_ = size + out + "\r\n";
      return writeChunk(true);
    }
    if (woken_) {
      woken_ = false;
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->pump(); });
      return;
    }
    timer_.expires_after(server_.limits.streamTick);
    timer_.async_wait([self = shared_from_this()](beast::error_code) {
      self->woken_ = false;
      self->pump();
    });
  }

  void writeChunk(bool more) {
    stream_.expires_after(server_.limits.writeStall);
    asio::async_write(stream_, asio::buffer(chunk_),
                      [self = shared_from_this(), more](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (more) return self->pump();
                        self->close();
                      });
  }

  void finish() {
    if (keep_ && !server_.stopping) return readHead();
    // Read what the client still sends for a while, then close.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    linger();
  }

  void linger() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    setIdle(false);
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    body_.reset();
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded by the parser's limits and one read
  asio::steady_timer timer_;   // a stream's next look, a file's stalled write
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Response> refusal_;
  Endpoint remote_, local_;
  std::atomic<bool> idle_{false};
  std::atomic<Clock::rep> idleSince_{0};
  bool keepAlive_ = false, keep_ = false, headOnly_ = false, closed_ = false, woken_ = false;
  unsigned version_ = 11;
  std::string interim_, chunk_;
  std::shared_ptr<const posix::UniqueFd> file_;
  off_t offset_ = 0;
  std::uint64_t fileEnd_ = 0;
  std::shared_ptr<ResponseStream> body_;
};

void HttpServer::Impl::accept() {
  acceptor->async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code) {
        if (!stopping) accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (enrol(session)) session->start();
    accept();
  });
}

bool HttpServer::Impl::enrol(const std::shared_ptr<Session>& session) {
  // Held until the lock is let go: a session whose last owner is one of
  // these ends, and forgets itself, outside it.
  std::vector<std::shared_ptr<Session>> seen;
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.size() >= limits.connections) {
      // The one that has waited longest for a request makes room.
      Clock::time_point oldest = Clock::time_point::max();
      auto found = sessions.end();
      seen.reserve(sessions.size());
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        seen.push_back(it->lock());
        Clock::time_point since;
        if (seen.back() && seen.back()->idle(since) && since < oldest) {
          oldest = since;
          found = it;
        }
      }
      if (found == sessions.end()) return false;
      evicted = found->lock();
      evicted->listed = false;
      sessions.erase(found);
    }
    session->entry = sessions.insert(sessions.end(), session);
    session->listed = true;
  }
  if (evicted) evicted->end();
  return true;
}

void HttpServer::Impl::forget(Session& session) {
  std::lock_guard<std::mutex> lock(mutex);
  if (session.listed) sessions.erase(session.entry);
  session.listed = false;
}

HttpServer::HttpServer(Handler handler, Admission admission, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(admission), limits)) {}

HttpServer::~HttpServer() {
  stop();
}

int HttpServer::listen(const std::string& host, int port) {
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  const auto found = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || found.empty()) return 0;
  for (const auto& entry : found) {
    tcp::acceptor acceptor(impl_->io);
    const tcp::endpoint endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    const int got = acceptor.local_endpoint(ec).port();
    impl_->acceptor.emplace(std::move(acceptor));
    return ec ? 0 : got;
  }
  return 0;
}

void HttpServer::run() {
  if (!impl_->acceptor || impl_->stopping) return;
  impl_->work.emplace(impl_->io.get_executor());
  asio::post(impl_->io, [this] { impl_->accept(); });
  int threads = impl_->limits.threads;
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  }
  const auto serve = [this] {
    for (;;) {
      try {
        impl_->io.run();
        return;
      } catch (const std::exception&) {
        // One handler failed: its connection is gone, the others go on.
      }
    }
  };
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back(serve);
  serve();
  for (std::thread& thread : more) thread.join();
}

void HttpServer::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->work.reset();
  impl_->io.stop();  // the connections close as the context lets go of them
}

}  // namespace oculatra::web
