// OculatraWeb's part in a rig: every camera of its user on this machine,
// published under oculatra/RIG/ on the rig's broker (a retained status each,
// and the node's own, which its last will turns offline), fired at each
// round's instant on this machine's clock, and each round's shot reported
// with its files' checksums. The broker's connection runs on a thread of its
// own and reconnects by itself; a camera call never runs on it, nor a web
// request behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "broker_address.h"
#include "camera_roster.h"
#include "job_pool.h"
#include "rig_messages.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace oculatra::web {

struct RigNodeOptions {
  rig::BrokerAddress broker;
  std::string password;  // empty: none
  std::string caFile;    // mqtts: the certificates to trust
  std::string rig, node;
  std::string webUrl;  // where the rig fetches this node's pictures
  int keepaliveS = 5;  // how soon the broker tells the rig that the node is gone
};

class RigNode {
 public:
  RigNode(RigNodeOptions options, CameraRoster& cameras);
  ~RigNode();
  RigNode(const RigNode&) = delete;
  RigNode& operator=(const RigNode&) = delete;

  // Starts connecting; false, with `why`, when the client cannot be set up
  // (a broker that is not there yet is no failure: it is tried again).
  bool start(std::string& why);
  // Says the node is offline, and disconnects.
  void stop();

 private:
  struct Published {
    std::string payload;
    std::chrono::steady_clock::time_point at{};
  };

  static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property*);
  static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void onLog(mosquitto*, void* self, int level, const char* text);
  void connected();
  // Why the broker cannot be reached, told once until it changes or the
  // node is connected again: a broker down for days is not a line a try.
  void trouble(const std::string& why);
  void received(const std::string& topic, std::string_view payload);
  void release(const rig::ReleaseOrder& order, const std::string& camera);
  void settings(const rig::SettingsOrder& order, const std::string& camera);
  // `retain`: the shot is the camera's last round, for a gather later;
  // `livePaused` is let go once the outcome is in.
  void reportShot(const std::string& camera, const rig::ReleaseOrder& order,
                  std::future<Outcome> outcome, bool retain, std::shared_ptr<void> livePaused);
  void publish(const std::string& topic, const std::string& payload, bool retain);
  // The cameras' and the node's statuses, each published when it changed
  // (a camera's at most once a second), until the node stops.
  void watch();
  std::string cameraStatus(const std::string& camera, const CameraUnit& unit,
                           const std::optional<posix::CameraIdentity>& identity);
  // Each camera's battery and free card, asked of its host every kPowerInterval.
  void askPower(const std::string& camera, const CameraUnit& unit);
  std::string nodeStatus(const std::set<std::string>& running);
  // The cameras a order names: every one of this node's, or the one named.
  std::vector<CameraUnit*> targets(const std::string& camera);
  void dropped(const std::string& why);

  RigNodeOptions options_;
  CameraRoster& cameras_;
  rig::Topics topics_;
  mosquitto* client_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> republish_{false};  // connected again: every status once more
  std::mutex mutex_;
  std::map<std::string, std::int64_t> lastRound_;  // by camera: the highest round decided
  std::map<std::string, std::string> lastError_;   // by camera
  std::map<std::string, long> saved_;              // by camera: pictures saved for the rig
  std::map<std::string, Published> published_;     // by topic
  std::set<std::string> known_;                    // cameras whose status was published
  std::string trouble_;                            // what was last told of the connection
  struct Power {
    nlohmann::json battery, cardFree;  // null: not known
    std::chrono::steady_clock::time_point askedAt{};
  };
  std::map<std::string, Power> power_;  // by camera; the watcher's own
  long droppedCount_ = 0;
  std::chrono::steady_clock::time_point droppedToldAt_{};
  JobPool jobs_{16, 1024};  // shots waited for, settings applied
  std::thread watcher_;
};

}  // namespace oculatra::web
