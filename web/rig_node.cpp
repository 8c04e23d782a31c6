/*
 * Joins the cameras of this machine to a rig over MQTT. Orders arrive on the client's own thread,
 * where onMessage() and received() parse them and hand them to release() or settings(); whatever
 * has to wait for a camera goes to jobs_. The watcher thread makes the first connection, then
 * compares statuses with what was last published and sends the changed ones. The maps of rounds,
 * errors, counts and published statuses are shared by these threads under mutex_, while power_
 * belongs to the watcher. stop() ends the threads in a fixed order before the client is destroyed.
 */
#include "rig_node.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "OculatraLib.h"
#include "camera_control.h"
#include "clock_state.h"
#include "file_digest.h"
#include "fire_plan.h"
#include "http_message.h"
#include "picture_store.h"
#include "unique_fd.h"

namespace oculatra::web {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// At least once: the broker may deliver an order twice, which is why release() keeps the highest
// round decided for each camera and passes it to decideFire().
constexpr int kQos = 1;
// What the broker may send this node at most: an order and its MQTT framing.
constexpr std::uint32_t kMostPacket = rig::kMaxPayload + 1024;
// How often the statuses are looked at; each camera's is sent at most once a second.
constexpr std::chrono::milliseconds kWatchInterval{200};
constexpr std::chrono::seconds kStatusInterval{1};
// A camera's battery and card change slowly; its host is asked so often.
constexpr std::chrono::seconds kPowerInterval{5};
// The watcher asks one host after another on its own thread, so this bounds what a silent host
// adds to a turn: three of them cost about 1.5 s, not more often than every kPowerInterval.
constexpr std::chrono::milliseconds kPowerAskLimit{500};
// A setting by name waits 5 s for the camera at most.
constexpr std::chrono::seconds kSetLimit{8};
// A flood of bad messages is told once, then once every so often.
constexpr std::chrono::seconds kDroppedInterval{10};

// Wall clock, not Clock: the result is compared with the instants that orders carry and is stamped
// on statuses, and a steady clock's count means nothing outside this machine.
std::int64_t nowUs() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
}

// Bytes that are not UTF-8, as a file's path may hold, become replacement characters; with the
// default handler dump() would throw, here on a watcher or pool thread.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// There is no default case, so a compiler can warn when a state is added; NotRunning leaves the
// switch and shares the last return.
const char* stateWord(HostState state) {
  switch (state) {
    case HostState::Ready:
      return "ready";
    case HostState::Busy:
      return "busy";
    case HostState::NotConnected:
      return "not-connected";
    case HostState::NotRunning:
      break;
  }
  return "offline";
}

rig::CameraReadiness readinessOf(HostState state) {
  switch (state) {
    case HostState::Ready:
      return rig::CameraReadiness::Ready;
    case HostState::Busy:
      return rig::CameraReadiness::Busy;
    case HostState::NotConnected:
      return rig::CameraReadiness::NotConnected;
    case HostState::NotRunning:
      break;
  }
  return rig::CameraReadiness::NotRunning;
}

// A saved file's size and SHA-256, for the rig to check what it gathers,
// and its name for the node's /pictures/ route (`ref`) when it lies in the
// camera's output directory `dir`.
std::optional<json> fileEntry(const std::string& path, const std::string& dir) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. The digest is taken
  // from this one descriptor, so size and checksum describe the same file.
  posix::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::optional<rig::FileDigest> digest =
      fd.get() >= 0 ? rig::digestOf(fd.get()) : std::nullopt;
  if (!digest) return std::nullopt;
  json entry = {{"path", path}, {"bytes", digest->bytes}, {"sha256", digest->sha256}};
  // A file outside `dir` still gets its path, size and checksum, but no `ref`.
  if (const std::optional<std::string> inside = pathInside(dir, path)) {
    entry["ref"] = percentEncode(*inside, true);
  }
  return entry;
}

// A camera's name in the rig: the default camera's is "camera", as %c
// names it in pictures' names (no host may take that name).
std::string rigName(const CameraUnit& unit) {
  return unit.name.empty() ? "camera" : unit.name;
}

// The inverse of rigName(): "camera" gives the empty name that the roster knows the default camera
// by, and "left" stays "left".
std::string hostName(const std::string& rigCamera) {
  return rigCamera == "camera" ? std::string() : rigCamera;
}

}  // namespace

// topics_ reads the member options_.rig, since the parameter has been moved from by then. This
// relies on options_ being declared before topics_ in the class.
RigNode::RigNode(RigNodeOptions options, CameraRoster& cameras)
    : options_(std::move(options)), cameras_(cameras), topics_(options_.rig) {}

// The watcher, the jobs and the client's callbacks use `this` and cameras_, so the roster must
// outlive the node and stop() must have ended them before the members go.
RigNode::~RigNode() {
  stop();
}

// Everything set on the client here has to be in place before the watcher connects it. After a
// failure past mosquitto_new() the client stays in client_, and stop() frees it.
bool RigNode::start(std::string& why) {
  mosquitto_lib_init();
  // `true` asks for a clean session, so the broker keeps no subscriptions between connections and
  // connected() makes them again. `this` comes back to the callbacks as `self`.
  client_ = mosquitto_new(("oculatra-" + options_.rig + "-" + options_.node).c_str(), true, this);
  if (client_ == nullptr) {
    why = "cannot make the broker's client";
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(client_, &RigNode::onConnect);
  mosquitto_message_v5_callback_set(client_, &RigNode::onMessage);
  mosquitto_disconnect_v5_callback_set(client_, &RigNode::onDisconnect);
  mosquitto_log_callback_set(client_, &RigNode::onLog);
  // Waits between attempts grow from 1 s to 30 s at most.
  mosquitto_reconnect_delay_set(client_, 1, 30, true);
  // Without a user name of its own in the broker's address, the node logs in under its node name.
  const std::string user = options_.broker.user.empty() ? options_.node : options_.broker.user;
  if (mosquitto_username_pw_set(client_, user.c_str(),
                                options_.password.empty() ? nullptr : options_.password.c_str()) !=
      MOSQ_ERR_SUCCESS) {
    why = "the broker's user name or password is not usable";
    return false;
  }
  // With no CA file given, the system's certificate directory is used instead; one of the two has
  // to be passed.
  if (options_.broker.tls &&
      mosquitto_tls_set(client_, options_.caFile.empty() ? nullptr : options_.caFile.c_str(),
                        options_.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                        nullptr) != MOSQ_ERR_SUCCESS) {
    why = "the broker's certificates (--mqtt-cafile) cannot be used";
    return false;
  }
  // A node that dies or loses its network is shown offline by the broker.
  const std::string offline = dump({{"state", "offline"}});
  // Retained and on the same topic as the node's status, so it replaces the last "online" also for
  // a rig that subscribes later. A will travels with the connect request, hence before the watcher
  // starts.
  mosquitto_will_set_v5(client_, topics_.nodeStatus(options_.node).c_str(),
                        static_cast<int>(offline.size()), offline.data(), kQos, true, nullptr);
  watcher_ = std::thread([this] { watch(); });
  return true;
}

void RigNode::stop() {
  // Nothing to do when start() made no client; the exchange lets one caller through, so the
  // destructor may follow an explicit stop().
  if (client_ == nullptr || stopping_.exchange(true)) return;
  // First the watcher: it starts the client's loop, and a turn still running could publish
  // "online" after the "offline" below.
  if (watcher_.joinable()) watcher_.join();
  // An orderly disconnect makes the broker discard the last will, so the node has to say this
  // itself.
  publish(topics_.nodeStatus(options_.node), dump({{"state", "offline"}}), true);
  mosquitto_disconnect(client_);
  // `false` waits for the client's thread to finish by itself, which it does after the disconnect.
  // From here on no callback can post another job.
  mosquitto_loop_stop(client_, false);
  // Jobs publish through client_, so the pool ends before the client is destroyed.
  jobs_.stop();
  mosquitto_destroy(client_);
  client_ = nullptr;
  mosquitto_lib_cleanup();
}

void RigNode::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* node = static_cast<RigNode*>(self);
  if (rc != 0) {
    std::fprintf(stderr, "OculatraWeb: the rig's broker refused the node: %s\n",
                 mosquitto_reason_string(rc));
    return;
  }
  node->connected();
}

void RigNode::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  auto* node = static_cast<RigNode*>(self);
  // rc is 0 for a disconnect that this side asked for; a connection lost while stopping is not
  // worth a line either.
  if (rc != 0 && !node->stopping_) {
    node->trouble(std::string("the connection to the rig's broker was lost (") +
                  mosquitto_strerror(rc) + "): trying again");
  }
}

void RigNode::onLog(mosquitto*, void* self, int level, const char* text) {
  // Only the client's errors: a certificate not trusted is told here alone.
  if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
    static_cast<RigNode*>(self)->trouble(std::string("the rig's broker: ") + text);
  }
}

void RigNode::trouble(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Retries repeat the same text, so it is printed when it differs from the last one told.
  if (why == trouble_) return;
  trouble_ = why;
  std::fprintf(stderr, "OculatraWeb: %s\n", why.c_str());
}

void RigNode::connected() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgotten on success, so that the same trouble is told again if it comes back after this
    // connection.
    trouble_.clear();
  }
  std::fprintf(stderr, "OculatraWeb: node %s in rig %s, connected to the broker\n",
               options_.node.c_str(), options_.rig.c_str());
  // Orders for the whole rig, then those for this node's cameras; "+" matches any one camera name,
  // so a camera that appears later needs no new subscription.
  for (const std::string& topic :
       {topics_.release(), topics_.settings(),
        topics_.camera(options_.node, "+", rig::Topics::Kind::Release),
        topics_.camera(options_.node, "+", rig::Topics::Kind::Settings)}) {
    mosquitto_subscribe(client_, nullptr, topic.c_str(), kQos);
  }
  // Every status once more: a broker that restarted may have lost them.
  republish_ = true;
}

void RigNode::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property*) {
  auto* node = static_cast<RigNode*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  // A view into the client's buffer, which is freed when the callback returns: the payload must be
  // parsed before then. An empty message has a null payload and gives an empty view.
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 message->payload != nullptr ? message->payloadlen : 0);
  node->received(message->topic, payload);
}

void RigNode::dropped(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++droppedCount_;
  const Clock::time_point now = Clock::now();
  // The first drop is told at once. If 500 follow within three seconds they are only counted, and
  // the next one after ten seconds prints 502.
  if (droppedCount_ > 1 && now - droppedToldAt_ < kDroppedInterval) return;
  droppedToldAt_ = now;
  std::fprintf(stderr, "OculatraWeb: a message from the rig was dropped (%s); %ld so far\n",
               why.c_str(), droppedCount_);
}

void RigNode::received(const std::string& topic, std::string_view payload) {
  const std::optional<rig::Topics::Parsed> parsed = topics_.parse(topic);
  // An empty node means an order for the whole rig. Another node's topic is passed over without
  // counting as dropped.
  if (!parsed || (!parsed->node.empty() && parsed->node != options_.node)) return;
  std::string why;
  if (parsed->kind == rig::Topics::Kind::Release) {
    if (std::optional<rig::ReleaseOrder> order = rig::parseRelease(payload, why)) {
      // An empty camera in the topic stands for every running camera, as targets() reads it.
      return release(*order, parsed->camera);
    }
  } else if (parsed->kind == rig::Topics::Kind::Settings) {
    if (std::optional<rig::SettingsOrder> order = rig::parseSettings(payload, why)) {
      return settings(*order, parsed->camera);
    }
  } else {
    return;
  }
  // Reached when the payload did not parse; `why` was filled in by the parser.
  dropped(topic + ": " + why);
}

// An empty name gives the running cameras, perhaps none; a name gives one unit or nothing.
std::vector<CameraUnit*> RigNode::targets(const std::string& camera) {
  std::vector<CameraUnit*> units;
  for (const RunningCamera& running : cameras_.running()) {
    if (camera.empty() || rigName(*running.unit) == camera) units.push_back(running.unit);
  }
  // A camera named but not running is still looked up, so that its order ends in a reported
  // refusal instead of silence.
  if (units.empty() && !camera.empty()) {
    if (CameraUnit* unit = cameras_.find(hostName(camera))) units.push_back(unit);
  }
  return units;
}

void RigNode::release(const rig::ReleaseOrder& order, const std::string& camera) {
  // Each camera decided at once and fired by its own service at the
  // instant; the node only waits for the answers, off the broker's thread.
  for (CameraUnit* unit : targets(camera)) {
    const std::string name = rigName(*unit);
    std::optional<std::int64_t> last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = lastRound_.find(name);
      if (found != lastRound_.end()) last = found->second;
    }
    // The clock and the camera's state are read anew for each camera, and the lock is not held
    // meanwhile. Orders come on the client's one thread, so no other release can change lastRound_
    // in between.
    const rig::FireDecision decision =
        rig::decideFire(order, nowUs(), last, readinessOf(unit->service.snapshot().state));
    // Recorded even when the decision is a refusal, and never lowered: after round 9, a late round
    // 8 leaves 9 in place.
    if (!last || order.round > *last) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastRound_[name] = order.round;
    }
    // A refusal is wrapped in a future that is already fulfilled, so it takes the same way through
    // reportShot() as a real shot.
    if (!decision.atUs) {
      Outcome refused;
      refused.status = STATUS_FAILED;
      refused.text = decision.error;
      std::promise<Outcome> ready;
      ready.set_value(refused);
      // A replay's refusal does not replace the round it replays as the
      // camera's last shot.
      reportShot(name, order, ready.get_future(), !last || order.round > *last, nullptr);
      continue;
    }
    // Paused before the release is handed over. The pointer then travels with the job, so the live
    // view stays paused until the outcome is in.
    std::shared_ptr<void> paused = unit->live.pause();
    std::future<Outcome> outcome = unit->service.release(order.comment, decision.atUs);
    reportShot(name, order, std::move(outcome), true, std::move(paused));
  }
}

void RigNode::reportShot(const std::string& camera, const rig::ReleaseOrder& order,
                         std::future<Outcome> outcome, bool retain,
                         std::shared_ptr<void> livePaused) {
  // A future can only be moved; held by a shared pointer, it can be captured in a job that may be
  // copied.
  auto shared = std::make_shared<std::future<Outcome>>(std::move(outcome));
  CameraUnit* unit = cameras_.find(hostName(camera));
  const bool queued = jobs_.post([this, camera, order, shared, unit, retain, livePaused] {
    // Blocks a pool thread until the camera has answered, which is why this is not done on the
    // client's thread.
    const Outcome got = shared->get();
    // The units differ: "at" repeats the order's milliseconds, "fired_at" is in microseconds, and
    // either is null when unknown.
    json shot = {{"round", order.round},
                 {"camera", camera},
                 {"node", options_.node},
                 {"at", order.atMs ? json(*order.atMs) : json(nullptr)},
                 {"fired_at", got.firedAtUs != 0 ? json(got.firedAtUs) : json(nullptr)},
                 {"files", json::array()}};
    // An OK status alone is not enough: with a text or without a picture the shot is reported as
    // an error.
    const bool saved = got.status == STATUS_OK && got.text.empty() && got.picture;
    if (saved) {
      shot["saved"] = got.picture->path;
      const std::string dir = unit != nullptr ? unit->service.snapshot().outputDir : "";
      // When the file cannot be opened or digested, "saved" still names it and "files" stays
      // empty.
      if (std::optional<json> file = fileEntry(got.picture->path, dir)) {
        shot["files"].push_back(*file);
      }
    } else {
      shot["error"] = got.text.empty() ? std::string("Camera is busy") : got.text;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (saved) {
        ++saved_[camera];
        lastError_[camera].clear();
      } else {
        lastError_[camera] = shot["error"].get<std::string>();
      }
    }
    // Retained: the camera's last round can be gathered later, by another coordinator too.
    publish(topics_.camera(options_.node, camera, rig::Topics::Kind::CameraShot), dump(shot),
            retain);
  });
  if (!queued) dropped("too many shots waited for");
}

void RigNode::settings(const rig::SettingsOrder& order, const std::string& camera) {
  for (CameraUnit* unit : targets(camera)) {
    const std::string name = rigName(*unit);
    // The order is captured by value, since the caller's is gone by the time the job runs. The
    // waits on the camera happen on the pool's thread.
    const bool queued = jobs_.post([this, unit, name, order] {
      // In the tool's order; the first failure ends it.
      Outcome outcome;
      CameraService& service = unit->service;
      if (order.zoom) outcome = service.setZoom(*order.zoom).get();
      if (outcome.status == STATUS_OK && order.shutter) {
        outcome = service.setShutter(*order.shutter).get();
      }
      if (outcome.status == STATUS_OK && order.aperture) {
        outcome = service.setAperture(*order.aperture).get();
      }
      if (outcome.status == STATUS_OK && order.comment) {
        outcome = service.setComment(*order.comment).get();
      }
      std::string error = outcome.status == STATUS_OK ? std::string() : outcome.text;
      for (const auto& [setting, value] : order.named) {
        if (!error.empty()) break;
        const ControlAnswer got = askCamera(
            unit->name, {{"request", "set"}, {"name", setting}, {"value", value}}, kSetLimit);
        if (!got.answer) {
          error = got.problem;
        } else if (!got.answer->value("ok", false)) {
          error = setting + ": " + got.answer->value("error", std::string("refused"));
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_[name] = error;
      // Forgetting what was published makes the watcher's next turn send this status at once, even
      // if it is unchanged or less than a second old.
      published_.erase(topics_.camera(options_.node, name, rig::Topics::Kind::CameraStatus));
    });
    if (!queued) dropped("too many settings waited for");
  }
}

// Called by the watcher, the jobs and stop() without mutex_, since the client does its own locking
// between threads.
void RigNode::publish(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                    payload.data(), kQos, retain);
}

void RigNode::askPower(const std::string& camera, const CameraUnit& unit) {
  Power& power = power_[camera];
  if (Clock::now() - power.askedAt < kPowerInterval) return;
  // Set before asking, so a host that fails to answer is left alone for the next interval too.
  power.askedAt = Clock::now();
  const ControlAnswer got = askCamera(unit.name, {{"request", "describe"}}, kPowerAskLimit);
  // Cleared before the answer is looked at: a silent host shows null, not its last known charge.
  power.battery = power.cardFree = nullptr;
  if (!got.answer || !got.answer->value("ok", false)) return;
  const json described = got.answer->value("camera", json::object());
  const json battery = described.value("battery", json(nullptr));
  if (battery.is_object()) power.battery = battery.value("percent", json(nullptr));
  // Free space is summed over the storages that tell it. `known` keeps "no card says" (null) apart
  // from "full" (0).
  std::uint64_t free = 0;
  bool known = false;
  for (const json& storage : described.value("storages", json::array())) {
    const json bytes = storage.value("free_bytes", json(nullptr));
    if (bytes.is_number_unsigned()) {
      free += bytes.get<std::uint64_t>();
      known = true;
    }
  }
  if (known) power.cardFree = free;
}

std::string RigNode::cameraStatus(const std::string& camera, const CameraUnit& unit,
                                  const std::optional<posix::CameraIdentity>& identity) {
  // The snapshot and the question to the host come before the lock: holding mutex_ for up to half
  // a second would hold up orders on the client's thread.
  const Snapshot s = unit.service.snapshot();
  askPower(camera, unit);
  const Power& power = power_[camera];
  std::lock_guard<std::mutex> lock(mutex_);
  return dump({{"camera", camera},
               {"node", options_.node},
               {"state", stateWord(s.state)},
               {"model", identity ? json(identity->model) : json(nullptr)},
               {"serial", identity ? json(identity->serial) : json(nullptr)},
               {"pictures", saved_[camera]},
               {"last_error", lastError_[camera]},
               {"battery", power.battery},
               {"card_free", power.cardFree},
               {"web", options_.webUrl}});
}

std::string RigNode::nodeStatus(const std::set<std::string>& running) {
  const rig::ClockState clock = rig::readClockState();
  json names = json::array();
  for (const std::string& camera : running) names.push_back(camera);
  // The clock's error is rounded to a tenth, 1.234 ms to 1.2, so that tiny drifts do not make a
  // new status each time.
  return dump({{"state", "online"},
               {"cameras", names},
               {"web", options_.webUrl},
               {"clock_synced", clock.synced},
               {"clock_error_ms", std::round(clock.errorMs * 10) / 10}});
}

void RigNode::watch() {
  // The first connection is made here, not in start(): a broker that is
  // slow to answer holds up nothing. The client's own thread reconnects.
  mosquitto_property* properties = nullptr;
  mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, kMostPacket);
  const int rc =
      mosquitto_connect_bind_v5(client_, options_.broker.host.c_str(), options_.broker.port,
                                options_.keepaliveS, nullptr, properties);
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr,
                 "OculatraWeb: the rig's broker %s:%d is not reachable yet (%s): trying again\n",
                 options_.broker.host.c_str(), options_.broker.port, mosquitto_strerror(rc));
  }
  // Started even when the first attempt failed, since this thread is what tries again.
  mosquitto_loop_start(client_);
  while (!stopping_) {
    const bool again = republish_.exchange(false);
    // With published_ emptied, each status below counts as changed and as old enough to send.
    if (again) {
      std::lock_guard<std::mutex> lock(mutex_);
      published_.clear();
    }
    std::vector<std::pair<std::string, std::string>> due;
    // The runtime directory read once a turn: the cameras running, and what
    // each one's host says it drives.
    std::set<std::string> now;
    std::map<std::string, std::optional<posix::CameraIdentity>> identities;
    for (const RunningCamera& running : cameras_.running()) {
      now.insert(rigName(*running.unit));
      identities[rigName(*running.unit)] = running.identity;
    }
    // Cameras seen earlier stay in the list after they stop running, so that their change to
    // "offline" is published too.
    std::set<std::string> all = now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.insert(known_.begin(), known_.end());
      known_ = all;
    }
    for (const std::string& camera : all) {
      // A camera just found is told once its service has asked its host.
      CameraUnit* unit = cameras_.find(hostName(camera));
      if (unit == nullptr || unit->service.snapshot().version == 0) continue;
      due.emplace_back(topics_.camera(options_.node, camera, rig::Topics::Kind::CameraStatus),
                       cameraStatus(camera, *unit, identities[camera]));
    }
    due.emplace_back(topics_.nodeStatus(options_.node), nodeStatus(now));
    for (auto& [topic, payload] : due) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Published& last = published_[topic];
        // A change that comes too soon is not recorded, so a later turn finds it still due and
        // sends the status as it is then. The limit holds for the node's own topic as well.
        if (last.payload == payload || Clock::now() - last.at < kStatusInterval) continue;
        last = {payload, Clock::now()};
      }
      // The time is added after the comparison; inside the compared text it would make every
      // status look changed.
      json stamped = json::parse(payload);
      stamped["time"] = nowUs() / 1000;
      publish(topic, dump(stamped), true);
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
}

}  // namespace oculatra::web
