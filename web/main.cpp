// OculatraWeb: the camera in a browser. One more client of OculatraLib,
// serving one page and a JSON API.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "api.h"
#include "camera_service.h"
#include "options.h"
#include "picture_store.h"
#include "request_guard.h"

using namespace oculatra::web;

namespace {

// Each keep-alive connection and each event stream holds one thread.
constexpr std::size_t kThreads = 96;

int fail(const std::string& message) {
  std::fprintf(stderr, "OculatraWeb: %s\n", message.c_str());
  return 1;
}

std::string urlOf(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  const WebParse parsed = parseWebOptions(argc, argv);
  if (parsed.help) {
    std::fputs(kWebUsage, stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "OculatraWeb: %s\n%s", parsed.error.c_str(), kWebUsage);
    return 2;
  }
  WebOptions options = *parsed.options;
  std::string token;
  if (!options.tokenFile.empty()) {
    std::string why;
    token = readTokenFile(options.tokenFile, why);
    if (token.empty()) return fail(why);
  }

  // Signals are taken by one thread of their own; every other thread,
  // started after this, leaves them to it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CameraService camera(keepAsWebcam);
  RequestGuard guard(options, token);
  Api api(options, camera, guard);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_keep_alive_max_count(1000);
  server.set_keep_alive_timeout(2);
  server.set_tcp_nodelay(true);  // a small answer leaves at once, not after the peer's ACK
  server.set_read_timeout(5, 0);
  // A 5 MB picture to a phone on a weak network takes longer than the
  // library's default of 5 s.
  server.set_write_timeout(60, 0);
  api.mount(server);

  const std::string bindHost = options.host == "localhost" ? "127.0.0.1" : options.host;
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(bindHost);
  } else if (!server.bind_to_port(bindHost, port)) {
    port = -1;
  }
  if (port <= 0) {
    return fail("cannot listen on " + urlOf(options.host, options.port) +
                " (in use, or not an address of this machine)");
  }

  guard.listeningOn(port);
  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    api.stop();
    server.stop();
  });
  std::printf("OculatraWeb: serving %s%s\n", urlOf(options.host, port).c_str(),
              guard.needsToken() ? " (open it with ?token= and the secret of the token file)" : "");
  std::fflush(stdout);
  server.listen_after_bind();
  if (stopper.joinable()) {
    // The server stopped by itself: wake the signal thread to end it.
    kill(getpid(), SIGTERM);
    stopper.join();
  }
  camera.stop();
  return 0;
}
