// What the coordinator knows of its rig, from the broker's messages: each
// node's and each camera's retained status, the rig's last round, and the
// shots of the rounds it fires. Filled from the client's thread, read from
// the command's; every method takes the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rig_messages.h"

namespace oculatra::rig {

struct CameraView {
  std::string node, camera;
  std::string state;  // as its node said it, or "offline" when its node is
  nlohmann::json status;
  std::chrono::steady_clock::time_point heardAt;
};

class RigView {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RigView(std::string rig) : topics_(std::move(rig)) {}

  // One message from the broker.
  void take(const std::string& topic, std::string_view payload);
  // Waits until no message has come for `quiet`, or `most` has passed:
  // the retained statuses are in.
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds most);

  // Waits for the next message, or until `until`.
  void waitForChange(Clock::time_point until) const;

  std::vector<CameraView> cameras() const;
  // Nodes whose clock is not to be trusted, with their estimated error.
  std::vector<std::pair<std::string, double>> unsyncedClocks() const;
  std::int64_t lastRound() const;
  // Each camera's last shot (retained by its node) when it is of `round`,
  // with its node's address, by "NODE/CAMERA".
  std::map<std::string, nlohmann::json> lastShots(std::int64_t round) const;
  // From now on the shots of `round` are kept, as they come.
  void watchRound(std::int64_t round);
  // The watched round's shots ("NODE/CAMERA" and the shot) in the order they
  // came, once more than `seen` have come, every one of `expected` is in,
  // or `until` has passed.
  std::vector<std::pair<std::string, nlohmann::json>> shotsSince(
      std::size_t seen, const std::vector<std::string>& expected, Clock::time_point until) const;

  const Topics& topics() const { return topics_; }

 private:
  Topics topics_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Clock::time_point lastMessage_ = Clock::now();
  std::uint64_t messages_ = 0;                                                   // taken so far
  std::map<std::string, nlohmann::json> nodes_;                                  // by node
  std::map<std::string, std::pair<nlohmann::json, Clock::time_point>> cameras_;  // NODE/CAMERA
  std::int64_t lastRound_ = 0;
  std::map<std::string, nlohmann::json> lastShots_;            // NODE/CAMERA: its last shot
  std::vector<std::pair<std::string, nlohmann::json>> shots_;  // of the watched round
  std::int64_t watchedRound_ = -1;
};

}  // namespace oculatra::rig
