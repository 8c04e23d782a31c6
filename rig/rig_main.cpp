// OculatraRig: the coordinator of a rig. It reads the rig's state from the
// broker's retained statuses, fires rounds after a pre-flight, and tells
// each camera's shot as it comes.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker_address.h"
#include "file_digest.h"
#include "http_fetch.h"
#include "rig_messages.h"
#include "rig_view.h"
#include "secret_file.h"

using namespace oculatra::rig;
using nlohmann::json;

namespace {

// The text restates values kept elsewhere: the 70 seconds of Options::timeoutS, the user
// "coordinator" set in Client::connect, and the exit statuses that release, gather and main
// return. A change to one of them has to be made here too.
const char kUsage[] =
    "Usage: OculatraRig --mqtt URL --rig NAME [options] COMMAND [command options]\n"
    "  --mqtt URL             the rig's broker, mqtt://[user@]host[:port] or mqtts://...\n"
    "                         (the user: coordinator unless the URL names one)\n"
    "  --rig NAME             the rig's name\n"
    "  --mqtt-password-file FILE  the broker's password (a file of mode 0600)\n"
    "  --mqtt-cafile FILE     the certificates that sign the broker's (mqtts)\n"
    "  --token-file FILE      the nodes' token, for gather (a file of mode 0600)\n"
    "  --help, -h             write this text and exit\n"
    "Commands:\n"
    "  status                 one line per camera: node, camera, state, model, serial,\n"
    "                         pictures, last error, seconds since its status\n"
    "  release                fire one round after a pre-flight:\n"
    "    --at +SECONDS|UNIX_MS  when (default: at once)\n"
    "    --expect N           at least N cameras ready, else nothing is fired (exit 3)\n"
    "    --cameras NODE/CAMERA,...  these cameras only, each ready, else nothing is fired\n"
    "    --comment TEXT       the pictures' comment\n"
    "    --timeout S          seconds after the instant to wait for the shots (default: 70)\n"
    "    --manifest FILE      the round's manifest (JSON), a new file\n"
    "    --gather DIR         then gather the round's files as gather does\n"
    "  gather                 every file of a camera's last round, fetched from its node:\n"
    "    --round N            the round\n"
    "    --to DIR             written as DIR/ROUND/NODE-CAMERA.ext, checked against the\n"
    "                         checksum its node gave, beside the round's manifest\n"
    "Exit status: 0 every camera saved; 1 a camera reported an error; 2 a wrong command\n"
    "line; 3 the pre-flight refused; 4 a camera never answered; 5 no broker.\n";

// At least once, for the subscription and for what is published alike. The marker of caughtUp
// relies on both being the same, and a message may come twice at this level.
constexpr int kQos = 1;

// Returns the exit status for a wrong command line, so that a caller can print and leave in one
// statement. The full usage follows the message; fail() is for errors where the usage would not
// help.
int usageError(const std::string& message) {
  std::fprintf(stderr, "OculatraRig: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "OculatraRig: %s\n", message.c_str());
  return status;
}

// Wall-clock time, since it is compared with instants that other machines give ("time" in a
// status) or are given ("at" in a release). Waits in this program run on RigView::Clock instead.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Compact, on one line. Bytes that are not UTF-8, which --comment can bring in from the command
// line, become replacement characters; the default handler would throw instead.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The command line as given. An optional tells an option left out from one given with an empty or
// low value: an empty --comment is still sent. `gatherTo` holds both release's --gather and
// gather's --to. `at` stays text because "+SECONDS" counts from when release reads it, after the
// pre-flight.
struct Options {
  std::string url, rig, passwordFile, caFile, tokenFile, command;
  std::optional<long> round;
  std::string gatherTo;
  std::optional<std::string> at;
  std::optional<long> expect;
  std::vector<std::string> cameras;
  std::optional<std::string> comment;
  long timeoutS = 70;
  std::string manifest;
};

// The whole text has to be a decimal number in the range: with 1 to 100000, "12" gives 12, while
// "12s", "0" and a number too large for a long give nothing.
std::optional<long> number(const std::string& text, long lowest, long highest) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, as strtol reads it as 0 and leaves `end` at the terminator,
  // which looks like success. errno is what tells an overflow, hence its reset before the call.
  if (errno != 0 || text.empty() || *end != '\0' || value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

// The broker's client, connected and subscribed to the whole rig.
class Client {
 public:
  // The view is held by reference and fed from the library's thread, so it has to outlive the
  // client. main declares it first for that reason.
  explicit Client(RigView& view) : view_(view) { mosquitto_lib_init(); }
  ~Client() {
    if (client_ != nullptr) {
      // The order matters: without force, mosquitto_loop_stop waits for the network thread to end
      // by itself, which it does once disconnected. Only then can the client be freed, with no
      // callback still running on it.
      mosquitto_disconnect(client_);
      mosquitto_loop_stop(client_, false);
      mosquitto_destroy(client_);
    }
    mosquitto_lib_cleanup();
  }

  // Returns once the broker has accepted or refused, or after 10 seconds. The rest happens in
  // callbacks on the library's thread: onConnect subscribes, onSubscribe sends the marker, and
  // onMessage feeds the view until the marker comes back, which is what caughtUp waits for.
  bool connect(const BrokerAddress& broker, const std::string& password, const std::string& caFile,
               std::string& why) {
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) {
      why = "cannot make the broker's client";
      return false;
    }
    // The protocol version, the callbacks, the user and TLS are all set before connecting, so that
    // they hold for the first packet sent and no early answer is missed.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_v5_callback_set(client_, &Client::onMessage);
    mosquitto_connect_v5_callback_set(client_, &Client::onConnect);
    mosquitto_subscribe_v5_callback_set(client_, &Client::onSubscribe);
    const std::string user = broker.user.empty() ? "coordinator" : broker.user;
    mosquitto_username_pw_set(client_, user.c_str(), password.empty() ? nullptr : password.c_str());
    // A certificate file given replaces the system's directory; exactly one of the two is passed.
    if (broker.tls && mosquitto_tls_set(client_, caFile.empty() ? nullptr : caFile.c_str(),
                                        caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                        nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
      why = "the broker's certificates (--mqtt-cafile) cannot be used";
      return false;
    }
    // This only opens the connection; the broker's own verdict comes later through onConnect. The
    // 10 is the keepalive in seconds.
    int rc =
        mosquitto_connect_bind_v5(client_, broker.host.c_str(), broker.port, 10, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = "the broker " + broker.host + ":" + std::to_string(broker.port) +
            " cannot be reached: " + mosquitto_strerror(rc);
      return false;
    }
    mosquitto_loop_start(client_);
    std::unique_lock<std::mutex> lock(mutex_);
    // connectResult_ starts at -1 and the broker's reason codes are 0 or more, so the predicate
    // holds for a refusal as well as for success. A value still negative afterwards means the 10
    // seconds ran out.
    answered_.wait_for(lock, std::chrono::seconds(10), [this] { return connectResult_ >= 0; });
    if (connectResult_ != 0) {
      why = connectResult_ < 0
                ? std::string("the broker did not answer")
                : std::string("the broker refused: ") + mosquitto_reason_string(connectResult_);
      return false;
    }
    return true;
  }

  // Whether every retained message of the rig has come, waiting at most
  // `most`: the marker sent once subscribed comes back after them all.
  bool caughtUp(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_.wait_for(lock, most, [this] { return synced_; });
  }

  // Queues the message and returns; the network thread sends it. `retain` makes the broker keep it
  // for those who subscribe later, which suits a round's number but not an order to fire.
  void publish(const std::string& topic, const json& payload, bool retain) {
    const std::string text = dump(payload);
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(),
                      kQos, retain);
  }

 private:
  static void onConnect(mosquitto* client, void* self, int rc, int, const mosquitto_property*) {
    auto* me = static_cast<Client*>(self);
    if (rc == 0) {
      // Subscribing here rather than in connect() covers reconnections too: the session is a clean
      // one, so the broker forgets the subscription whenever the connection drops.
      mosquitto_subscribe(client, nullptr, me->view_.topics().everything().c_str(), kQos);
    }
    std::lock_guard<std::mutex> lock(me->mutex_);
    // Written under the mutex that connect() waits with; otherwise the notification could fall
    // between its test of the predicate and its sleep.
    me->connectResult_ = rc;
    me->answered_.notify_all();
  }
  static void onSubscribe(mosquitto* client, void* self, int, int, const int*,
                          const mosquitto_property*) {
    auto* me = static_cast<Client*>(self);
    // QoS 1 like the retained messages, so that it is queued behind them.
    mosquitto_publish(client, nullptr, me->syncTopic_.c_str(), 2, "{}", kQos, false);
  }
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property*) {
    if (message == nullptr || message->topic == nullptr) return;
    auto* me = static_cast<Client*>(self);
    // The subscription covers the whole rig, so markers of other coordinators come here as well.
    // Only this client's own topic ends the wait; any other message goes to the view.
    if (me->syncTopic_ == message->topic) {
      std::lock_guard<std::mutex> lock(me->mutex_);
      me->synced_ = true;
      me->answered_.notify_all();
      return;
    }
    // The payload is not zero-terminated, so its length goes along. An empty one can come with a
    // null pointer, and is passed as an empty view.
    me->view_.take(message->topic,
                   std::string_view(static_cast<const char*>(message->payload),
                                    message->payload != nullptr ? message->payloadlen : 0));
  }

  RigView& view_;
  // The process id and the time keep two coordinators on one rig from taking each other's marker
  // for their own. It is built from view_, so it has to be declared after it: members are
  // initialised in the order of declaration.
  const std::string syncTopic_ =
      view_.topics().sync(std::to_string(getpid()) + "-" + std::to_string(nowMs()));
  mosquitto* client_ = nullptr;
  // Guards connectResult_ and synced_, which the library's thread writes and the main thread waits
  // on through answered_.
  std::mutex mutex_;
  std::condition_variable answered_;
  int connectResult_ = -1;
  bool synced_ = false;
};

// A value as one column of the tab-separated output: text as it is, anything else as JSON, so 12
// prints as 12. Missing, null and empty all become "-", which keeps a column from being blank.
std::string field(const json& status, const char* key) {
  const auto found = status.find(key);
  if (found == status.end() || found->is_null()) return "-";
  if (found->is_string())
    return found->get<std::string>().empty() ? "-" : found->get<std::string>();
  return found->dump();
}

// A file's extension, lowercased, from its path on its node (".jpg").
std::string extensionOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/file" has no extension, while
  // "/a.b/IMG_1.JPG" gives ".jpg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The path comes from the node and the result goes into a file name here, so only letters and
  // digits are let through after the dot, 16 bytes at most with the dot counted. Anything else
  // gives no extension, not an error.
  const bool plain =
      extension.size() <= 16 && std::all_of(extension.begin() + 1, extension.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c));
      });
  return plain ? extension : "";
}

// One file of a shot into `dirFd` as `name`: kept when it is there with the
// checksum its node gave (a gather continued), never written over; else
// fetched beside, checked, synced and linked into place.
bool gatherFile(int dirFd, const std::string& name, const std::string& url, const json& entry,
                const std::string& token, std::string& why) {
  const std::string sha256 = entry.value("sha256", "");
  const std::uint64_t bytes = entry.value("bytes", std::uint64_t{0});
  // O_NOFOLLOW keeps a symbolic link under this name from being read as the file gathered earlier.
  const int existing = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (existing >= 0) {
    const std::optional<FileDigest> digest = digestOf(existing);
    close(existing);
    if (digest && digest->sha256 == sha256) return true;
    why = name + " is there already with other contents: not written over";
    return false;
  }
  const std::string part = "." + name + ".part";
  unlinkat(dirFd, part.c_str(), 0);  // an interrupted gather's
  // Opened for reading as well, since the digest is taken from this same descriptor after the
  // fetch. With O_EXCL, a part file that another run makes just after the unlink is an error
  // rather than shared.
  const int fd =
      openat(dirFd, part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "cannot make " + part + ": " + std::strerror(errno);
    return false;
  }
  // The limit is one byte over the size the node gave: for 1000 bytes it is 1001. A body a little
  // too long can then show up as a wrong size in the comparison below.
  bool ok = fetchInto(url, token, fd, bytes + 1, why);
  const std::optional<FileDigest> digest = ok ? digestOf(fd) : std::nullopt;
  if (ok && (!digest || digest->sha256 != sha256 || digest->bytes != bytes)) {
    why = "what came differs from the checksum its node gave";
    ok = false;
  }
  // Synced before it gets its final name, so that a crash does not leave that name on contents
  // that never reached the disk. A later gather would refuse such a file as different.
  if (ok && fsync(fd) != 0) {
    why = std::string("cannot sync it: ") + std::strerror(errno);
    ok = false;
  }
  close(fd);
  // A link and not a rename: linkat fails when the name exists, while a rename would replace a
  // file that appeared during the fetch.
  if (ok && linkat(dirFd, part.c_str(), dirFd, name.c_str(), 0) != 0) {
    why = "cannot name it " + name + ": " + std::strerror(errno);
    ok = false;
  }
  // Removed in both cases. After a success the contents live on under the final name, and after a
  // failure nothing partial stays behind.
  unlinkat(dirFd, part.c_str(), 0);
  return ok;
}

// A file of a round to gather: whose, where from, and its name here.
struct GatherJob {
  std::string who, name, url;
  json entry;
};

// Every file of the round's shots (by NODE/CAMERA) into DIR/ROUND/, at most
// kFetchesPerNode at a time from each node and the nodes side by side; the
// round's manifest beside them.
constexpr std::size_t kFetchesPerNode = 4;

// Sorts the files into one queue per node, then lets up to kFetchesPerNode threads drain each
// queue. With 10 files on one node and 3 on another, 4 and 3 threads run together. Returns 1 if a
// file could not be gathered or the manifest not be written in full, so the caller can use it as
// an exit status.
int gather(const std::map<std::string, json>& shots, std::int64_t round, const std::string& to,
           const std::string& token) {
  const std::string dir = to + "/" + std::to_string(round);
  // The results are not looked at because both directories may well be there from an earlier
  // gather; a real failure shows when the directory is opened. Only the last level of `to` is
  // made, not its parents.
  mkdir(to.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  // The files are then made relative to this descriptor, so they all land in the same directory
  // even if the path is renamed meanwhile.
  const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return fail(1, "cannot open " + dir + ": " + std::strerror(errno));
  std::map<std::string, std::vector<GatherJob>> byNode;
  for (const auto& [who, shot] : shots) {
    const std::string node = field(shot, "node"), camera = field(shot, "camera");
    const std::string web = shot.value("web", "");
    std::size_t index = 0;
    for (const json& entry : shot.value("files", json::array())) {
      const std::string ref = entry.value("ref", "");
      GatherJob job{who,
                    node + "-" + camera + (index++ ? "-" + std::to_string(index) : "") +
                        extensionOf(entry.value("path", "")),
                    "", entry};
      if (!ref.empty() && !web.empty()) {
        // `web` is joined as it stands, so it has to end in a slash. The camera named "camera"
        // goes without a query; for "left" the end is "pictures/REF?camera=left".
        job.url = web + "pictures/" + ref + (camera == "camera" ? "" : "?camera=" + camera);
      }
      byNode[node].push_back(std::move(job));
    }
  }
  std::mutex printing;
  bool failed = false;
  std::vector<std::thread> workers;
  // Each queue's position is held by pointer, because threads keep a reference to it while this
  // vector still grows and moves its elements.
  std::vector<std::unique_ptr<std::atomic<std::size_t>>> cursors;
  for (const auto& [node, jobs] : byNode) {
    cursors.push_back(std::make_unique<std::atomic<std::size_t>>(0));
    std::atomic<std::size_t>& next = *cursors.back();
    for (std::size_t n = 0; n < std::min(kFetchesPerNode, jobs.size()); ++n) {
      // `jobs` is captured by name since a default capture does not take structured bindings
      // before C++20. All the references stay valid because the threads are joined before this
      // function returns.
      workers.emplace_back([&, &jobs = jobs] {
        // Each `next++` hands out an index once across the node's threads, so no file is fetched
        // twice. A thread stops at the first index past the end.
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
          const GatherJob& job = jobs[i];
          std::string why = "its node gave no address for it";
          const bool ok =
              !job.url.empty() && gatherFile(dirFd, job.name, job.url, job.entry, token, why);
          // Taken after the fetch, so that transfers run side by side. It keeps the output lines
          // whole and also guards `failed`, which is read again only after the joins.
          std::lock_guard<std::mutex> lock(printing);
          if (ok) {
            std::printf("%s\tgathered\t%s/%s\n", job.who.c_str(), dir.c_str(), job.name.c_str());
          } else {
            std::printf("%s\tnot gathered\t%s\n", job.who.c_str(), why.c_str());
            failed = true;
          }
          std::fflush(stdout);
        }
      });
    }
  }
  for (std::thread& worker : workers) worker.join();
  json manifest = {{"round", round}, {"cameras", json::array()}};
  for (const auto& [who, shot] : shots) manifest["cameras"].push_back(shot);
  // A manifest already there, as when a gather is continued, is left as it is: O_EXCL makes the
  // open fail, and that does not change the result.
  const int fd =
      openat(dirFd, "manifest.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = manifest.dump(2) + "\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed = true;
    close(fd);
  }
  close(dirFd);
  return failed ? 1 : 0;
}

int status(const RigView& view) {
  for (const CameraView& camera : view.cameras()) {
    // The age by arrival, kept for statuses without a "time". For a retained message it says only
    // how long ago this program received it, which can be far less than its real age.
    const long age = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(RigView::Clock::now() - camera.heardAt)
            .count());
    std::string since = "-";
    const auto time = camera.status.find("time");
    if (time != camera.status.end() && time->is_number_integer()) {
      // Milliseconds to whole seconds: a status made 5400 ms ago shows 5. A node whose clock runs
      // ahead would give a negative age, so it is held at 0.
      since =
          std::to_string(std::max<std::int64_t>(0, (nowMs() - time->get<std::int64_t>()) / 1000));
    } else {
      since = std::to_string(age);
    }
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", camera.node.c_str(), camera.camera.c_str(),
                camera.state.c_str(), field(camera.status, "model").c_str(),
                field(camera.status, "serial").c_str(), field(camera.status, "pictures").c_str(),
                field(camera.status, "last_error").c_str(), since.c_str());
  }
  return 0;
}

// `expected` lists the cameras as NODE/CAMERA whose shots release waits for. It is meant for use
// only when `problems` is empty.
struct PreFlight {
  std::vector<std::string> expected, problems;
  bool busy = false;  // a camera in the way is only busy: it may be ready soon
};

// The cameras asked for, each ready on a node online.
PreFlight preFlight(const RigView& view, const Options& options) {
  std::vector<CameraView> known = view.cameras();
  PreFlight result;
  std::vector<std::string>& expected = result.expected;
  std::vector<std::string>& problems = result.problems;
  std::set<std::string> readyOnes;
  for (const CameraView& camera : known) {
    if (camera.state == "ready") readyOnes.insert(camera.node + "/" + camera.camera);
  }
  if (!options.cameras.empty()) {
    for (const std::string& who : options.cameras) {
      const auto found = std::find_if(known.begin(), known.end(), [&](const CameraView& c) {
        return c.node + "/" + c.camera == who;
      });
      if (found == known.end()) {
        problems.push_back(who + ": not in the rig");
      } else if (found->state != "ready") {
        problems.push_back(who + ": " + found->state);
        result.busy = result.busy || found->state == "busy";
      }
      expected.push_back(who);
    }
  } else {
    expected.assign(readyOnes.begin(), readyOnes.end());
    const long want = options.expect.value_or(1);
    // Cameras that are not ready are listed only when too few are. With 3 ready, one busy and
    // --expect 4, the busy one is named, then "3 cameras ready, 4 expected", and `busy` lets
    // release try again.
    if (static_cast<long>(readyOnes.size()) < want) {
      for (const CameraView& camera : known) {
        if (camera.state != "ready") {
          problems.push_back(camera.node + "/" + camera.camera + ": " + camera.state);
          result.busy = result.busy || camera.state == "busy";
        }
      }
      problems.push_back(std::to_string(readyOnes.size()) + " cameras ready, " +
                         std::to_string(want) + " expected");
    }
  }
  return result;
}

// Goes from the pre-flight to the order, then collects shots until all expected cameras have
// answered or the time is up, and last writes the manifest and gathers if asked. Nothing is
// published before the pre-flight passes and --at is read, so statuses 2 and 3 mean that no camera
// was told to fire.
int release(Client& client, RigView& view, const Options& options, const std::string& token) {
  // A camera still saving the last round says "busy" until its next status,
  // at most a second later: worth the wait, not a refusal.
  PreFlight checked = preFlight(view, options);
  const RigView::Clock::time_point patience = RigView::Clock::now() + std::chrono::seconds(2);
  while (checked.busy && RigView::Clock::now() < patience) {
    // Waits on the view, which the client's thread updates, instead of polling. `patience` is one
    // fixed deadline, so a stream of changes cannot stretch the 2 seconds.
    view.waitForChange(patience);
    checked = preFlight(view, options);
  }
  const std::vector<std::string>& expected = checked.expected;
  const std::vector<std::string>& problems = checked.problems;
  // Only a warning: the round goes on, as the clocks matter to how closely the cameras fire and
  // not to whether they do.
  for (const auto& [node, error] : view.unsyncedClocks()) {
    std::fprintf(stderr,
                 "OculatraRig: warning: node %s's clock is not synchronised (estimated error "
                 "%.1f ms): its cameras may fire off the instant\n",
                 node.c_str(), error);
  }
  if (!problems.empty()) {
    for (const std::string& problem : problems) {
      std::fprintf(stderr, "OculatraRig: not ready: %s\n", problem.c_str());
    }
    return fail(3, "nothing was fired");
  }
  // The instant, and the round: the one after the highest the rig has seen.
  std::optional<std::int64_t> atMs;
  if (options.at) {
    const std::string& at = *options.at;
    // An empty value is no special case: at[0] is then the terminator, the branch below is taken
    // and number() refuses the text.
    if (at[0] == '+') {
      const std::optional<long> seconds = number(at.substr(1), 0, 86400);
      if (!seconds) return usageError("--at takes +SECONDS or UNIX_MS");
      atMs = nowMs() + *seconds * 1000;
    } else {
      const std::optional<long> ms = number(at, 0, std::numeric_limits<long>::max());
      if (!ms) return usageError("--at takes +SECONDS or UNIX_MS");
      atMs = *ms;
    }
  }
  const std::int64_t round = view.lastRound() + 1;
  json order = {{"round", round}};
  if (atMs) order["at"] = *atMs;
  if (options.comment) order["comment"] = *options.comment;
  // Before anything is published, since a shot can come in on the client's thread as soon as the
  // order is out.
  view.watchRound(round);
  // Retained and sent ahead of the order, so the number stays taken even if no camera answers: a
  // coordinator started later reads it back and goes on from there.
  client.publish(view.topics().round(), {{"round", round}}, true);
  // One order on the rig's topic for all, or one on each camera's own topic when cameras were
  // named, so that the others get none.
  if (options.cameras.empty()) {
    client.publish(view.topics().release(), order, false);
  } else {
    for (const std::string& who : expected) {
      // main has checked that each name holds exactly one slash, so this split is exact.
      const std::size_t slash = who.find('/');
      client.publish(
          view.topics().camera(who.substr(0, slash), who.substr(slash + 1), Topics::Kind::Release),
          order, false);
    }
  }
  // The timeout counts from the instant and not from now: +10 with the default gives 10000 + 70000
  // = 80000 ms. An instant already past adds nothing.
  const std::int64_t waitMs =
      std::max<std::int64_t>(0, atMs.value_or(nowMs()) - nowMs()) + options.timeoutS * 1000;
  const RigView::Clock::time_point until =
      RigView::Clock::now() + std::chrono::milliseconds(waitMs);
  // Each camera's line as its shot comes.
  std::map<std::string, json> shots;
  for (;;) {
    // The size of `shots` doubles as the place in the view's list from which lines are still to be
    // printed, so each pass prints only what is new.
    const auto came = view.shotsSince(shots.size(), expected, until);
    for (std::size_t k = shots.size(); k < came.size(); ++k) {
      const auto& [who, shot] = came[k];
      if (shot.contains("saved")) {
        std::printf("%s\tsaved\t%s\n", who.c_str(), field(shot, "saved").c_str());
      } else {
        std::printf("%s\terror\t%s\n", who.c_str(), field(shot, "error").c_str());
      }
      std::fflush(stdout);
      shots.emplace(who, shot);
    }
    // Looked up by name, so the wait ends when the expected cameras are all in, however many shots
    // have been collected.
    const bool allIn = std::all_of(expected.begin(), expected.end(),
                                   [&](const std::string& who) { return shots.count(who) != 0; });
    if (allIn || RigView::Clock::now() >= until) break;
  }
  // The manifest, and what the round came to.
  json manifest = {{"round", round},
                   {"at", atMs ? json(*atMs) : json(nullptr)},
                   {"comment", options.comment ? json(*options.comment) : json(nullptr)},
                   {"cameras", json::array()}};
  std::vector<std::int64_t> fired;
  bool failed = false, silent = false;
  const std::vector<CameraView> known = view.cameras();
  for (const std::string& who : expected) {
    const auto shot = shots.find(who);
    if (shot == shots.end()) {
      std::printf("%s\tno answer\n", who.c_str());
      silent = true;
      // A camera without an answer still gets its entry, so the manifest accounts for each one
      // expected.
      manifest["cameras"].push_back({{"camera", who}, {"error", "no answer"}});
      continue;
    }
    if (!shot->second.contains("saved")) failed = true;
    // Only pictures that were saved count towards the skew, and only if their instant is an
    // integer; text or null would make get() throw.
    if (shot->second.contains("fired_at") && shot->second["fired_at"].is_number_integer() &&
        shot->second.contains("saved")) {
      fired.push_back(shot->second["fired_at"].get<std::int64_t>());
    }
    json entry = shot->second;
    const auto camera = std::find_if(known.begin(), known.end(), [&](const CameraView& c) {
      return c.node + "/" + c.camera == who;
    });
    // The address comes from the camera's status and is put in the entry because gather builds
    // each file's URL from it.
    if (camera != known.end()) entry["web"] = camera->status.value("web", "");
    manifest["cameras"].push_back(entry);
  }
  // Skew needs two instants. The difference is divided by 1000 to print milliseconds: 1500 between
  // the first and the last shows as 1.500 ms.
  if (fired.size() > 1) {
    const auto [low, high] = std::minmax_element(fired.begin(), fired.end());
    std::printf("skew\t%.3f ms across %zu cameras\n", (*high - *low) / 1000.0, fired.size());
  }
  if (!options.manifest.empty()) {
    // O_EXCL refuses a file that is already there, so an earlier round's manifest is not lost.
    const int fd =
        open(options.manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    const std::string text = manifest.dump(2) + "\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      if (fd >= 0) close(fd);
      return fail(1, "cannot write the manifest " + options.manifest + ": " + std::strerror(errno));
    }
    close(fd);
  }
  if (!options.gatherTo.empty()) {
    // Only saved shots have files worth fetching. The key is made from the entry's own node and
    // camera, in the form gather prints.
    std::map<std::string, json> saved;
    for (const json& entry : manifest["cameras"]) {
      if (entry.contains("saved"))
        saved[field(entry, "node") + "/" + field(entry, "camera")] = entry;
    }
    if (gather(saved, round, options.gatherTo, token) != 0) failed = true;
  }
  // A camera that never answered outweighs errors: with one silent and one failed, the status is
  // 4. A failed gather counts as an error, 1.
  return silent ? 4 : failed ? 1 : 0;
}

}  // namespace

// Reads the line in two passes, general options up to the first word without "--", then the
// command and its own options. Everything that can be refused from the line and the secret files
// is refused before the broker is contacted, except the form of --at.
int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.rfind("--", 0) != 0) break;  // the command
    if (option != "--mqtt" && option != "--rig" && option != "--mqtt-password-file" &&
        option != "--mqtt-cafile" && option != "--token-file") {
      return usageError("unknown option '" + option + "'");
    }
    // General options refuse an empty value; those of a command may be empty unless their own
    // check says otherwise, as an empty comment is allowed.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return usageError(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--mqtt") options.url = value;
    if (option == "--rig") options.rig = value;
    if (option == "--mqtt-password-file") options.passwordFile = value;
    if (option == "--mqtt-cafile") options.caFile = value;
    if (option == "--token-file") options.tokenFile = value;
  }
  if (options.url.empty() || options.rig.empty()) return usageError("give --mqtt and --rig");
  if (!isTopicName(options.rig)) return usageError("--rig takes 1 to 64 of A-Z a-z 0-9 . _ -");
  if (i >= argc) return usageError("give a command: status, release or gather");
  options.command = argv[i++];
  if (options.command != "status" && options.command != "release" && options.command != "gather") {
    return usageError("unknown command '" + options.command + "'");
  }
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    // Each command accepts only its own options, so "status --round 3" is an error and not
    // silently ignored.
    const bool known = (options.command == "release" &&
                        (option == "--at" || option == "--expect" || option == "--cameras" ||
                         option == "--comment" || option == "--timeout" || option == "--manifest" ||
                         option == "--gather")) ||
                       (options.command == "gather" && (option == "--round" || option == "--to"));
    if (!known) return usageError("unknown option '" + option + "' of " + options.command);
    if (i + 1 >= argc) return usageError(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--at") options.at = value;
    if (option == "--comment") {
      if (value.size() > kMaxComment) return usageError("--comment takes at most 255 bytes");
      options.comment = value;
    }
    if (option == "--manifest") options.manifest = value;
    if (option == "--gather" || option == "--to") options.gatherTo = value;
    if (option == "--round") {
      options.round = number(value, 1, std::numeric_limits<long>::max());
      if (!options.round) return usageError("--round takes a round's number");
    }
    if (option == "--expect") {
      options.expect = number(value, 1, 100000);
      if (!options.expect) return usageError("--expect takes a number of cameras");
    }
    if (option == "--timeout") {
      const std::optional<long> seconds = number(value, 1, 86400);
      if (!seconds) return usageError("--timeout takes seconds from 1 to 86400");
      options.timeoutS = *seconds;
    }
    if (option == "--cameras") {
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = value.find(',', start);
        // For "n1/left,n2/right" the comma is at 7, which gives "n1/left" and then a start of 8.
        // At the last name `comma` is npos and the length runs past the end, which substr cuts to
        // the rest. A trailing comma leaves an empty name, which is refused.
        const std::string who = value.substr(start, comma - start);
        const std::size_t slash = who.find('/');
        if (slash == std::string::npos || !isTopicName(who.substr(0, slash)) ||
            !isTopicName(who.substr(slash + 1))) {
          return usageError("--cameras takes NODE/CAMERA,...");
        }
        // Added to the list, so --cameras given twice joins both; other options keep the last
        // value given.
        options.cameras.push_back(who);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  if (options.expect && !options.cameras.empty()) {
    return usageError("--expect and --cameras do not go together");
  }
  if (options.command == "gather" && (!options.round || options.gatherTo.empty())) {
    return usageError("gather needs --round and --to");
  }
  std::string token;
  if (!options.tokenFile.empty()) {
    std::string problem;
    token = oculatra::posix::readSecretFile(options.tokenFile, "token", 16, problem);
    // An empty result is how a failed read shows. The file was named on purpose, so going on
    // without a token is not an option.
    if (token.empty()) return fail(2, problem);
  }
  std::string why;
  const std::optional<BrokerAddress> broker = parseBrokerUrl(options.url, why);
  if (!broker) return usageError("--mqtt: " + why);
  std::string password;
  if (!options.passwordFile.empty()) {
    password = oculatra::posix::readSecretFile(options.passwordFile, "broker's password", 1, why);
    if (password.empty()) return fail(2, why);
  }
  RigView view(options.rig);
  Client client(view);
  if (!client.connect(*broker, password, options.caFile, why)) return fail(5, why);
  // A broker that sends no marker back (one that drops it) is waited for
  // as before: until the retained messages stop coming.
  if (!client.caughtUp(std::chrono::seconds(1))) {
    view.settle(std::chrono::milliseconds(300), std::chrono::seconds(3));
  }
  if (options.command == "status") return status(view);
  if (options.command == "gather") {
    return gather(view.lastShots(*options.round), *options.round, options.gatherTo, token);
  }
  const int released = release(client, view, options, token);
  return released;
}
