/*
 * Downloads one URL over HTTP or HTTPS into an open descriptor, blocking until it is done.
 * fetchInto parses the address, connects and, for HTTPS, completes the handshake; the same
 * exchange template then sends the request and copies the body over either kind of stream. Network
 * errors travel as exceptions up to fetchInto, which turns them into false and a message. The body
 * is written as it arrives, so after a failure the descriptor may hold part of it and the caller
 * must discard that.
 */
#include "http_fetch.h"

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

namespace oculatra::rig {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct Url {
  bool tls = false;
  std::string host, port, target;
};

std::optional<Url> parseUrl(const std::string& text) {
  Url url;
  std::string rest;
  if (text.rfind("http://", 0) == 0) {
    rest = text.substr(7);
  } else if (text.rfind("https://", 0) == 0) {
    url.tls = true;
    rest = text.substr(8);
  } else {
    return std::nullopt;
  }
  // The first slash starts the target, which keeps its slash and any query: "node:8080/shots/1"
  // splits into "node:8080" and "/shots/1". With no slash, substr takes all of `rest` and the
  // target is "/".
  const std::size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  url.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::size_t close = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to the IPv6 address. In "[::1]" the last colon, at 2, comes
  // before the bracket at 4, so the default port is used; in "[::1]:8443" it comes after, and the
  // port is 8443.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    url.host = authority.substr(0, colon);
    url.port = authority.substr(colon + 1);
  } else {
    url.host = authority;
    url.port = url.tls ? "443" : "80";
  }
  if (url.host.size() > 1 && url.host.front() == '[')
    url.host = url.host.substr(1, url.host.size() - 2);
  // An empty port arises from "node:", where a colon promises a number that does not follow.
  if (url.host.empty() || url.port.empty()) return std::nullopt;
  return url;
}

// The answer's body into `fd`, read as it comes.
template <typename Stream>
bool exchange(Stream& stream, const Url& url, const std::string& token, int fd, std::uint64_t limit,
              std::string& why) {
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host + ":" + url.port);
  request.set(http::field::user_agent, "OculatraRig");
  if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // A body longer than `limit` becomes a parser error, so a node cannot fill the disk past what
  // the caller allows.
  parser.body_limit(limit);
  // The header is read on its own, so the text of an error answer does not end up in the file.
  // Redirects are not followed: any status but 200 is a failure.
  http::read_header(stream, buffer, parser);
  if (parser.get().result() != http::status::ok) {
    why = "the node answered " + std::to_string(parser.get().result_int());
    return false;
  }
  char chunk[1 << 16];
  while (!parser.is_done()) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));  // a stalled node
    // buffer_body holds no storage of its own; it must be pointed at the chunk again before each
    // read, because the parser moves these fields on as it fills it.
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    beast::error_code error;
    http::read(stream, buffer, parser, error);
    // need_buffer says that the chunk is full and more may follow, so it is part of normal
    // progress.
    if (error && error != http::error::need_buffer) throw beast::system_error(error);
    // After the read, size is the room left over: 64536 left of 65536 means 1000 bytes came.
    const std::size_t got = sizeof chunk - parser.get().body().size;
    // write may take fewer bytes than offered, so the rest is offered again before the chunk is
    // reused.
    for (std::size_t done = 0; done < got;) {
      const ssize_t wrote = write(fd, chunk + done, got - done);
      if (wrote <= 0) {
        why = "the file could not be written";
        return false;
      }
      done += static_cast<std::size_t>(wrote);
    }
  }
  return true;
}

}  // namespace

bool fetchInto(const std::string& text, const std::string& token, int fd, std::uint64_t limit,
               std::string& why) {
  const std::optional<Url> url = parseUrl(text);
  if (!url) {
    why = "not a node's address: " + text;
    return false;
  }
  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    // Resolving can give several addresses; connect tries them in turn until one answers.
    const auto addresses = resolver.resolve(url->host, url->port);
    if (!url->tls) {
      beast::tcp_stream stream(io);
      stream.expires_after(std::chrono::seconds(60));
      stream.connect(addresses);
      return exchange(stream, *url, token, fd, limit, why);
    }
    asio::ssl::context context(asio::ssl::context::tls_client);
    // The system's certificate store decides which issuers count. Verifying the chain does not
    // compare names, so the callback below also checks that the certificate is for this host.
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
    // Tells the server which host is wanted, so that one serving several names can pick the
    // matching certificate. It has to be set before the handshake, which carries it.
    SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str());
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
    beast::get_lowest_layer(stream).connect(addresses);
    // The handshake throws when verification fails, so on this branch the request and its token
    // are not sent to an unverified server.
    stream.handshake(asio::ssl::stream_base::client);
    return exchange(stream, *url, token, fd, limit, why);
  } catch (const std::exception& error) {
    why = error.what();
    return false;
  }
}

}  // namespace oculatra::rig
