// OculatraWeb: the cameras of its user in a browser. One more client of OculatraLib,
// serving one page and a JSON API.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api.h"
#include "camera_roster.h"
#include "http_server.h"
#include "options.h"
#include "picture_store.h"
#include "request_guard.h"
#ifdef OCULATRA_RIG_NODE
#include "broker_address.h"
#include "rig_messages.h"
#include "rig_node.h"
#include "secret_file.h"
#endif

using namespace oculatra::web;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "OculatraWeb: %s\n", message.c_str());
  return 1;
}

std::string urlOf(const WebOptions& options, int port) {
  const bool v6 = options.host.find(':') != std::string::npos;
  // The brackets keep the port apart from an IPv6 host, whose own colons would run into it.
  return (options.tlsCert.empty() ? "http://" : "https://") +
         (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(port) + "/";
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
    // An empty token counts as a failure, so naming a token file never ends in serving without a
    // token.
    if (token.empty()) return fail(why);
  }

  // Signals are taken by one thread of their own; every other thread,
  // started after this, leaves them to it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so it is set before any object that may start one. sigwait()
  // below also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed would otherwise end the process; ignored, the
  // signal becomes an EPIPE error of that write.
  signal(SIGPIPE, SIG_IGN);

  // The order matters: api is given the roster and the guard, and the server's handlers hold api
  // by reference. Destruction runs in reverse, so the server goes first.
  CameraRoster cameras(keepAsWebcam);
  RequestGuard guard(options, token);
  Api api(options, cameras, guard);
  ServerLimits limits;
  limits.maxBody = Api::kMaxBody;
  HttpServer server(
      [&api](Request request, Reply reply) { api.handle(std::move(request), reply); },
      [&api](const Endpoint& remote, const Endpoint& local) { return api.admit(remote, local); },
      limits);

  if (!options.tlsCert.empty()) {
    const std::string why = server.useTls(options.tlsCert, options.tlsKey);
    if (!why.empty()) return fail(why);
  }
  // Binds to the IPv4 loopback without looking the name up; the printed URL keeps the name as
  // given.
  const std::string bindHost = options.host == "localhost" ? "127.0.0.1" : options.host;
  const int port = server.listen(bindHost, options.port);
  if (port <= 0) {
    return fail("cannot listen on " + urlOf(options, options.port) +
                " (in use, or not an address of this machine)");
  }
  if (geteuid() == 0) {
    // On loopback it serves the processes of the user who runs it: here, root's.
    std::fputs(
        "OculatraWeb: warning: running as root, so every process of root on this machine may use"
        " it; run it as the user who owns the camera\n",
        stderr);
  }

  // With port 0 in the options the real port is known only after listen(), so the guard gets that
  // one.
  guard.listeningOn(port);
#ifdef OCULATRA_RIG_NODE
  std::optional<RigNode> rigNode;
  if (!options.mqttUrl.empty()) {
    RigNodeOptions rig;
    std::string why;
    // Dereferenced unchecked because parseWebOptions() has already refused a URL that this parser
    // rejects.
    rig.broker = *oculatra::rig::parseBrokerUrl(options.mqttUrl, why);
    if (!options.mqttPasswordFile.empty()) {
      rig.password =
          oculatra::posix::readSecretFile(options.mqttPasswordFile, "broker's password", 1, why);
      if (rig.password.empty()) return fail(why);
    }
    rig.caFile = options.mqttCaFile;
    rig.rig = options.rig;
    rig.node = options.node;
    if (rig.node.empty()) {
      char name[256] = "";
      // The array starts zeroed and its last byte is kept out of reach, so a name cut short still
      // ends in a null.
      gethostname(name, sizeof name - 1);
      rig.node = name;
      // --node was checked while parsing, but the host name has not been checked until here.
      if (!oculatra::rig::isTopicName(rig.node)) {
        return fail("this machine's name '" + rig.node + "' is no node name: give --node");
      }
    }
    rig.webUrl = urlOf(options, port);
    rigNode.emplace(std::move(rig), cameras);
    if (!rigNode->start(why)) return fail(why);
  }
#else
  if (!options.mqttUrl.empty()) return fail("this OculatraWeb was built without the rig");
#endif
  // Started after the last early return: leaving main() with this thread unjoined would call
  // std::terminate.
  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  });
  std::printf("OculatraWeb: serving %s%s\n", urlOf(options, port).c_str(),
              guard.needsToken() ? " (open it with ?token= and the secret of the token file)" : "");
  // Into a pipe or a file stdout is buffered in full, and this line would not appear while the
  // server runs.
  std::fflush(stdout);
  server.run();
  // Also true after a stop by signal; the extra SIGTERM then stays blocked and pending, since
  // sigwait() has already returned.
  if (stopper.joinable()) {
    // The server stopped by itself: wake the signal thread to end it.
    kill(getpid(), SIGTERM);
    stopper.join();
  }
  api.stop();  // a release under way finishes
  cameras.stop();
#ifdef OCULATRA_RIG_NODE
  if (rigNode) rigNode->stop();  // after the cameras: their last shots are told
#endif
  return 0;
}
