// The web server's own bounds and bodies, over real loopback sockets with
// small limits: a head or body too large, a malformed request, a refused
// peer, the connections closed to make room (done ones first, and none of
// the owner's for a refused newcomer), the bodies that do not come from
// memory (a file, a stream woken from elsewhere), and whose a peer socket
// is (none once its client closed it).
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "peer_owner.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oculatra::web {
namespace {

using posix::UniqueFd;

// A stream that sends "one", then "two" once woken from another thread,
// then ends.
class TwoPieces : public ResponseStream {
 public:
  bool next(std::string& out) override {
    if (sent_ == 0) out = "one";
    if (sent_ == 1 && woken_) out = "two";
    if (sent_ == 2) return false;
    if (!out.empty()) ++sent_;
    return true;
  }
  void start(std::function<void()> wake) override {
    waker_ = std::thread([this, wake] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      woken_ = true;
      wake();
    });
  }
  ~TwoPieces() override { waker_.join(); }

 private:
  int sent_ = 0;
  std::atomic<bool> woken_{false};
  std::thread waker_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/oculatra-http-XXXXXX";
    const int fd = mkstemp(name);
    filePath_ = name;
    fileData_.resize(10 << 20);  // past the slice one connection sends at a time
    for (std::size_t i = 0; i < fileData_.size(); ++i) fileData_[i] = static_cast<char>(i * 31);
    ASSERT_EQ(write(fd, fileData_.data(), fileData_.size()),
              static_cast<ssize_t>(fileData_.size()));
    close(fd);
    limits_.connections = 4;
    limits_.maxHead = 1024;
    limits_.maxBody = 64;
    limits_.threads = 1;
    limits_.streamTick = std::chrono::hours(1);  // only a wake moves a stream on
  }

  void start() {
    server_ = std::make_unique<HttpServer>(
        [this](Request request, Reply reply) {
          ++handled_;
          Response response;
          if (request.path == "/file") {
            response.file = std::make_shared<const UniqueFd>(open(filePath_.c_str(), O_RDONLY));
            response.fileSize = fileData_.size();
          } else if (request.path == "/stream") {
            response.stream = std::make_shared<TwoPieces>();
          } else if (request.path == "/later") {
            std::thread([reply] {
              Response later;
              later.setContent("later", "text/plain");
              reply(later);
            }).detach();
            return;
          } else {
            response.setContent(request.method + " " + request.path + " " + request.param("q") +
                                    " [" + request.body + "]",
                                "text/plain");
          }
          reply(std::move(response));
        },
        [this](const Endpoint&, const Endpoint&) -> std::optional<Response> {
          if (!refuse_) return std::nullopt;
          Response refusal;
          refusal.status = 403;
          refusal.setContent("not you", "text/plain");
          return refusal;
        },
        limits_);
    port_ = server_->listen("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    unlink(filePath_.c_str());
  }

  UniqueFd connectToServer() const {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Everything the server sends until it closes (or 5 s pass).
  static std::string readAll(int fd) {
    std::string out;
    char buffer[1 << 16];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string exchange(const std::string& request) const {
    UniqueFd fd = connectToServer();
    send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return readAll(fd.get());
  }

  // Whether the server closed `fd` (a read would not wait).
  static bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  ServerLimits limits_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> handled_{0};
  std::atomic<bool> refuse_{false};
  std::string filePath_, fileData_;
};

TEST_F(HttpServerTest, AnswersRequestsOnAKeptConnectionInOrder) {
  start();
  const std::string reply = exchange(
      "GET /a%20b?q=x%26y HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /post HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
      "GET /later HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::size_t first = reply.find("GET /a b x&y []");
  const std::size_t second = reply.find("POST /post  [body]");
  const std::size_t third = reply.find("later");
  EXPECT_NE(first, std::string::npos) << reply;
  EXPECT_LT(first, second);
  EXPECT_NE(third, std::string::npos) << reply;
  EXPECT_LT(second, third);
}

TEST_F(HttpServerTest, RefusesWhatIsTooLargeOrMalformed) {
  start();
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"an announced body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'a'), "HTTP/1.1 413"},
      {"a chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n1\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a malformed request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"a bad escape", "GET /%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.request).substr(0, 12), c.status) << c.what;
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, ARefusedPeerGetsTheRefusalAndNothingElse) {
  refuse_ = true;
  start();
  const std::string reply = exchange("POST /do HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 403");
  EXPECT_NE(reply.find("not you"), std::string::npos);
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpServerTest, TheLongestIdleConnectionMakesRoom) {
  start();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connectToServer());
    // Some of a head, so that each is known to be open in this order.
    send(idle.back().get(), "GET /", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string reply = exchange("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("GET /new"), std::string::npos) << reply;
  EXPECT_TRUE(closedByServer(idle[0].get()));
  pollfd p{idle[1].get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the next oldest stays";
}

TEST_F(HttpServerTest, RefusedAndLingeringConnectionsMakeRoomFirst) {
  limits_.linger = std::chrono::hours(1);  // closed only to make room
  start();
  // Two of the owner's, served once (so taken as the owner's) and now idle
  // in the middle of their next head.
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  std::vector<UniqueFd> owners;
  for (int i = 0; i < 2; ++i) {
    owners.push_back(connectToServer());
    send(owners.back().get(), request.data(), request.size(), MSG_NOSIGNAL);
    char answer[256];
    ASSERT_GT(recv(owners.back().get(), answer, sizeof answer, 0), 0);
    send(owners.back().get(), "GET /", 5, MSG_NOSIGNAL);
  }
  // Two refused ones, answered and lingering: their clients keep them open.
  refuse_ = true;
  std::vector<UniqueFd> refused;
  for (int i = 0; i < 2; ++i) {
    refused.push_back(connectToServer());
    send(refused.back().get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer(4096, '\0');
    ASSERT_GT(recv(refused.back().get(), answer.data(), answer.size(), 0), 0);
  }
  // The table is full. More refused newcomers take the places of the
  // refused, never of the owner's idle ones; those they cannot take, they
  // do not get.
  std::vector<UniqueFd> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(connectToServer());
    send(more.back().get(), "GET /", 5, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closedByServer(refused[0].get()));
  EXPECT_TRUE(closedByServer(refused[1].get()));
  for (const UniqueFd& owner : owners) {
    pollfd p{owner.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "an owner's idle connection was closed for a refusal";
  }
  // The owner's newcomer is served, in the place of a refused one.
  refuse_ = false;
  const std::string reply = exchange("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("GET /new"), std::string::npos) << reply;
  for (const UniqueFd& owner : owners) {
    pollfd p{owner.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "an owner's idle connection was closed before a refused one";
  }
}

TEST_F(HttpServerTest, SendsAFileWholeAndOnlyItsLengthForHead) {
  start();
  const std::string reply = exchange("GET /file HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::size_t body = reply.find("\r\n\r\n") + 4;
  EXPECT_NE(reply.find("Content-Length: 10485760"), std::string::npos);
  EXPECT_TRUE(reply.compare(body, std::string::npos, fileData_) == 0);
  const std::string head = exchange("HEAD /file HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 10485760"), std::string::npos);
  EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4);
}

TEST_F(HttpServerTest, AStreamSendsWhatItIsWokenForAndEnds) {
  start();
  const std::string reply = exchange("GET /stream HTTP/1.1\r\n\r\n");
  EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(reply.find("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n"), std::string::npos) << reply;
}

// A listener that accepts only when asked, and the two ends of a connection.
class PeerOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener_.get(), 8), 0);
    ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }

  // A client's connection, its request sent; `then` is done to the client's
  // socket before the listener takes the connection.
  std::optional<uid_t> ownerAfter(const std::function<void(UniqueFd&)>& then) {
    UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send(client.get(), "POST / HTTP/1.1\r\n\r\n", 19, MSG_NOSIGNAL);
    then(client);
    sockaddr_in peer{}, local{};
    socklen_t length = sizeof peer;
    UniqueFd accepted(accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    length = sizeof local;
    getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&local), &length);
    // The client's FIN is taken by the kernel at once on loopback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return loopbackPeerUid({"127.0.0.1", ntohs(peer.sin_port)},
                           {"127.0.0.1", ntohs(local.sin_port)});
  }

  UniqueFd listener_;
  int port_ = 0;
};

TEST_F(PeerOwner, AClientClosedBeforeTheAcceptHasNoOwnerToTrust) {
  EXPECT_EQ(ownerAfter([](UniqueFd&) {}), geteuid()) << "open";
  EXPECT_EQ(ownerAfter([](UniqueFd& client) { shutdown(client.get(), SHUT_WR); }), geteuid())
      << "half-closed after its request: still its own";
  // Closed: a socket no process holds, which the kernel reports as root's.
  EXPECT_EQ(ownerAfter([](UniqueFd& client) { client = UniqueFd(-1); }), std::nullopt) << "closed";
}

}  // namespace
}  // namespace oculatra::web
