#include "http_server.h"

#include <strings.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace oculatra::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using HeadMessage = http::response<http::empty_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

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
// A file's piece read for one write over TLS, which sendfile cannot carry.
constexpr std::size_t kTlsFilePiece = 256 << 10;

Endpoint endpointOf(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  return {address.to_string(), endpoint.port()};
}

}  // namespace

// A connection in the server's table, whatever carries it (TCP or TLS).
class Connection {
 public:
  // How readily it makes room for a new one: a connection that is done
  // (refused, or lingering after its last response) first, then one idle
  // between requests, the longest waiting first; never one being served.
  enum class Standing { kServing, kIdle, kDone };

  virtual ~Connection() = default;
  virtual void start() = 0;
  // From any thread: the connection ends.
  virtual void end() = 0;

  Standing standing(Clock::time_point& since) const {
    since = Clock::time_point(Clock::duration(since_.load()));
    return standing_.load();
  }

  std::list<std::weak_ptr<Connection>>::iterator entry;
  bool listed = false;  // under the server's mutex

 protected:
  void setStanding(Standing standing) {
    since_ = Clock::now().time_since_epoch().count();
    standing_ = standing;
  }

 private:
  std::atomic<Standing> standing_{Standing::kServing};
  std::atomic<Clock::rep> since_{0};
};

struct HttpServer::Impl {
  Impl(Handler h, Admission a, ServerLimits l)
      : handler(std::move(h)), admission(std::move(a)), limits(l), retry(io) {}

  void accept();
  // Makes room for `connection` and lists it; false when there is none to
  // make. A newcomer that is refused may take the place of a connection
  // that is done only, so that refusals never close the owner's.
  bool enrol(const std::shared_ptr<Connection>& connection, bool refused);
  void forget(Connection& connection);

  Handler handler;
  Admission admission;
  ServerLimits limits;
  std::atomic<bool> stopping{false};
  // Declared before the context, so that sessions it destroys find them.
  std::mutex mutex;
  std::list<std::weak_ptr<Connection>> sessions;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry;  // accepting again after running out of descriptors
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

// One connection, on a strand of its own: (over TLS, its handshake) read a
// head, its body, hand the request to the handler, send its response, and
// again while it keeps alive.
template <typename Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  Session(HttpServer::Impl& server, Stream stream, Endpoint remote, Endpoint local,
          std::optional<Response> refusal)
      : server_(server),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        refusal_(std::move(refusal)),
        remote_(std::move(remote)),
        local_(std::move(local)) {}
  ~Session() override { server_.forget(*this); }

  void start() override {
    beast::error_code ec;
    tcp::socket& socket = lowest().socket();
    socket.set_option(tcp::no_delay(true), ec);  // a small answer leaves at once
    socket.native_non_blocking(true, ec);
    if constexpr (kTls) {
      setStandingUnlessRefused(Standing::kIdle);
      lowest().expires_after(server_.limits.headDeadline);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->readHead();
                              });
    } else {
      readHead();
    }
  }

  void end() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // A refused connection is done from its start: it serves nothing.
  void setStandingUnlessRefused(Standing standing) {
    setStanding(refusal_ ? Standing::kDone : standing);
  }

  void readHead() {
    setStandingUnlessRefused(Standing::kIdle);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHead));
    parser_->body_limit(server_.limits.maxBody);
    lowest().expires_after(server_.limits.headDeadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (ec) return failed(ec);
    setStandingUnlessRefused(Standing::kServing);
    if (refusal_) {
      Response refusal = *refusal_;
      refusal.close = true;
      return respond(std::move(refusal));
    }
    const auto& head = parser_->get();
    if (!parser_->is_done() &&
        strcasecmp(std::string(head[http::field::expect]).c_str(), "100-continue") == 0) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(server_.limits.writeStall);
      asio::async_write(stream_, asio::buffer(interim_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    lowest().expires_after(server_.limits.bodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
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
    Reply reply = [self = this->shared_from_this()](Response response) {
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
      lowest().expires_after(server_.limits.writeStall);
      http::async_write(
          stream_, *message,
          [self = this->shared_from_this(), message](beast::error_code ec, std::size_t) {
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
    lowest().expires_after(server_.limits.writeStall);
    http::async_write_header(
        stream_, *serializer,
        [self = this->shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          self->afterHead();
        });
  }

  void afterHead() {
    if (body_) {
      body_->start([weak = this->weak_from_this()] {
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

  // Over TLS: a piece of the file read, written, and the next.
  void sendFile() {
    if constexpr (kTls) {
      if (offset_ >= static_cast<off_t>(fileEnd_)) {
        file_.reset();
        return finish();
      }
      chunk_.resize(std::min<std::uint64_t>(fileEnd_ - offset_, kTlsFilePiece));
      const ssize_t got = pread(file_->get(), chunk_.data(), chunk_.size(), offset_);
      if (got <= 0) return close();  // the file shrank: the body cannot end well
      chunk_.resize(static_cast<std::size_t>(got));
      offset_ += got;
      lowest().expires_after(server_.limits.writeStall);
      asio::async_write(stream_, asio::buffer(chunk_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->close();
                          self->sendFile();
                        });
    } else {
      sendPlainFile();
    }
  }

  // The file from the kernel's cache to the socket, without a copy here.
  void sendPlainFile() {
    const int socket = lowest().socket().native_handle();
    std::size_t slice = 0;
    while (offset_ < static_cast<off_t>(fileEnd_)) {
      const std::size_t want = std::min<std::uint64_t>(fileEnd_ - offset_, 1 << 20);
      const ssize_t sent = ::sendfile(socket, file_->get(), &offset_, want);
      if (sent > 0) {
        slice += static_cast<std::size_t>(sent);
        if (slice >= kFileSlice) {
          asio::post(stream_.get_executor(),
                     [self = this->shared_from_this()] { self->sendPlainFile(); });
          return;
        }
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        timer_.expires_after(server_.limits.writeStall);
        timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
          if (!ec) self->close();  // the client stopped reading
        });
        lowest().socket().async_wait(tcp::socket::wait_write,
                                     [self = this->shared_from_this()](beast::error_code ec) {
                                       self->timer_.cancel();
                                       if (ec || self->closed_) return self->close();
                                       self->sendPlainFile();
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
      asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->pump(); });
      return;
    }
    timer_.expires_after(server_.limits.streamTick);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code) {
      self->woken_ = false;
      self->pump();
    });
  }

  void writeChunk(bool more) {
    lowest().expires_after(server_.limits.writeStall);
    asio::async_write(stream_, asio::buffer(chunk_),
                      [self = this->shared_from_this(), more](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (more) return self->pump();
                        self->close();
                      });
  }

  // Its last response sent: the connection is done, and first to make room.
  void finish() {
    if (keep_ && !server_.stopping) return readHead();
    setStanding(Standing::kDone);
    lowest().expires_after(server_.limits.linger);
    if constexpr (kTls) {
      // close_notify, and the client's, so that it knows the body is whole.
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      // Read what the client still sends for a while, then close.
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
      linger();
    }
  }

  void linger() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->linger();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    setStanding(Standing::kServing);  // no longer anything to close for room
    timer_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    body_.reset();
  }

  HttpServer::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;  // bounded by the parser's limits and one read
  asio::steady_timer timer_;   // a stream's next look, a file's stalled write
  std::optional<http::request_parser<http::string_body>> parser_;
  const std::optional<Response> refusal_;
  const Endpoint remote_, local_;
  bool keepAlive_ = false, keep_ = false, headOnly_ = false, closed_ = false, woken_ = false;
  unsigned version_ = 11;
  std::string interim_, chunk_;  // chunk_: a stream's chunk, a file's piece over TLS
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
    // Who connects is known before the connection takes a place: a refused
    // one may not close another's.
    Endpoint remote = endpointOf(socket.remote_endpoint(ec));
    Endpoint local = endpointOf(socket.local_endpoint(ec));
    std::optional<Response> refusal;
    if (admission) refusal = admission(remote, local);
    const bool refused = refusal.has_value();
    std::shared_ptr<Connection> connection;
    if (tls) {
      connection = std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls),
                                                        std::move(remote), std::move(local),
                                                        std::move(refusal));
    } else {
      connection = std::make_shared<Session<PlainStream>>(*this, PlainStream(std::move(socket)),
                                                          std::move(remote), std::move(local),
                                                          std::move(refusal));
    }
    if (enrol(connection, refused)) connection->start();
    accept();
  });
}

bool HttpServer::Impl::enrol(const std::shared_ptr<Connection>& connection, bool refused) {
  // Held until the lock is let go: a connection whose last owner is one of
  // these ends, and forgets itself, outside it.
  std::vector<std::shared_ptr<Connection>> seen;
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.size() >= limits.connections) {
      // The one done longest, else the one that has waited longest for a
      // request, makes room.
      using Standing = Connection::Standing;
      const auto rank = [](Standing standing) { return standing == Standing::kDone ? 0 : 1; };
      Standing best = Standing::kServing;
      Clock::time_point oldest = Clock::time_point::max();
      auto found = sessions.end();
      seen.reserve(sessions.size());
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        seen.push_back(it->lock());
        if (!seen.back()) continue;
        Clock::time_point since;
        const Standing standing = seen.back()->standing(since);
        if (standing == Standing::kServing || (refused && standing != Standing::kDone)) continue;
        if (found == sessions.end() || rank(standing) < rank(best) ||
            (rank(standing) == rank(best) && since < oldest)) {
          best = standing;
          oldest = since;
          found = it;
        }
      }
      if (found == sessions.end()) return false;
      evicted = found->lock();
      evicted->listed = false;
      sessions.erase(found);
    }
    connection->entry = sessions.insert(sessions.end(), connection);
    connection->listed = true;
  }
  if (evicted) evicted->end();
  return true;
}

void HttpServer::Impl::forget(Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex);
  if (connection.listed) sessions.erase(connection.entry);
  connection.listed = false;
}

HttpServer::HttpServer(Handler handler, Admission admission, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(admission), limits)) {}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::useTls(const std::string& certificateFile, const std::string& keyFile) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  beast::error_code ec;
  context.use_certificate_chain_file(certificateFile, ec);
  if (ec) return "cannot use the certificate " + certificateFile + ": " + ec.message();
  context.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return "cannot use the key " + keyFile + ": " + ec.message();
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return "the key " + keyFile + " does not belong to the certificate " + certificateFile;
  }
  impl_->tls.emplace(std::move(context));
  return {};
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
