/*
 * Turns broker messages into per-node and per-camera state that another thread can query or wait
 * on. take() parses a message, files it by its topic and wakes the waiters; the queries return
 * copies, which stay valid once the lock is released. Shots are recorded twice: the latest of each
 * camera whatever its round, and a list for the watched round alone. That list is never filled in
 * from earlier shots, so watchRound() has to come before the shots that shotsSince() waits for.
 */
#include "rig_view.h"

#include <algorithm>

namespace oculatra::rig {

using nlohmann::json;

void RigView::take(const std::string& topic, std::string_view payload) {
  const std::optional<Topics::Parsed> parsed = topics_.parse(topic);
  if (!parsed || payload.size() > kMaxPayload) return;
  // With exceptions off, malformed JSON gives a discarded value. What is dropped here neither
  // counts as a message nor prolongs settle().
  json value = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  std::string who = parsed->node + "/" + parsed->camera;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastMessage_ = Clock::now();
    ++messages_;
    switch (parsed->kind) {
      case Topics::Kind::NodeStatus:
        nodes_[parsed->node] = value;
        break;
      case Topics::Kind::CameraStatus:
        cameras_[who] = {value, Clock::now()};
        break;
      case Topics::Kind::Round:
        if (value.contains("round") && value["round"].is_number_integer()) {
          // The maximum keeps a late or retained message from turning the number back: 7 followed
          // by 5 stays 7.
          lastRound_ = std::max(lastRound_, value["round"].get<std::int64_t>());
        }
        break;
      case Topics::Kind::CameraShot:
        if (value.contains("round") && value["round"].is_number_integer()) {
          const std::int64_t round = value["round"].get<std::int64_t>();
          lastRound_ = std::max(lastRound_, round);
          lastShots_[who] = value;
          const bool known = std::any_of(shots_.begin(), shots_.end(),
                                         [&](const auto& shot) { return shot.first == who; });
          // A camera's repeated shot replaces its entry in lastShots_, but here the first one
          // stays, so the size of shots_ counts distinct cameras.
          if (round == watchedRound_ && !known) shots_.emplace_back(who, value);
        }
        break;
      case Topics::Kind::Release:
      case Topics::Kind::Settings:
        break;
    }
  }
  changed_.notify_all();
}

void RigView::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds most) {
  const Clock::time_point end = Clock::now() + most;
  std::unique_lock<std::mutex> lock(mutex_);
  // Quiet is measured from this call at the earliest. With quiet 300 ms and most 2000 ms, messages
  // at 100 and 250 ms end the wait at 550 ms.
  lastMessage_ = Clock::now();
  while (Clock::now() < end && Clock::now() - lastMessage_ < quiet) {
    changed_.wait_until(lock, std::min(end, lastMessage_ + quiet));
  }
}

void RigView::waitForChange(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t before = messages_;
  // Comparing the count makes a spurious wake-up go back to waiting; a message taken before this
  // call does not end it.
  changed_.wait_until(lock, until, [&] { return messages_ != before; });
}

std::vector<CameraView> RigView::cameras() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<CameraView> list;
  for (const auto& [who, heard] : cameras_) {
    const std::size_t slash = who.find('/');
    CameraView view{who.substr(0, slash), who.substr(slash + 1), "offline", heard.first,
                    heard.second};
    const auto node = nodes_.find(view.node);
    const bool online = node != nodes_.end() && node->second.value("state", "") == "online";
    // A camera's retained status can outlive its node's connection, so its state counts only while
    // the node is online.
    if (online && heard.first.contains("state") && heard.first["state"].is_string()) {
      view.state = heard.first["state"].get<std::string>();
    }
    list.push_back(std::move(view));
  }
  return list;
}

std::vector<std::pair<std::string, double>> RigView::unsyncedClocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, double>> nodes;
  for (const auto& [node, status] : nodes_) {
    if (status.value("state", "") != "online") continue;
    const auto synced = status.find("clock_synced");
    // A node that reports no clock_synced is left out; one that reports false without a numeric
    // error is listed with 0.0.
    if (synced != status.end() && synced->is_boolean() && !synced->get<bool>()) {
      const auto error = status.find("clock_error_ms");
      nodes.emplace_back(node,
                         error != status.end() && error->is_number() ? error->get<double>() : 0.0);
    }
  }
  return nodes;
}

std::int64_t RigView::lastRound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRound_;
}

std::map<std::string, json> RigView::lastShots(std::int64_t round) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, json> shots;
  for (const auto& [who, shot] : lastShots_) {
    if (shot.value("round", std::int64_t{0}) != round || !shot.contains("saved")) continue;
    // The web address goes into a copy, leaving the stored shot as it was received.
    json entry = shot;
    const auto status = cameras_.find(who);
    if (status != cameras_.end()) entry["web"] = status->second.first.value("web", "");
    shots[who] = entry;
  }
  return shots;
}

void RigView::watchRound(std::int64_t round) {
  std::lock_guard<std::mutex> lock(mutex_);
  watchedRound_ = round;
  shots_.clear();
}

std::vector<std::pair<std::string, json>> RigView::shotsSince(
    std::size_t seen, const std::vector<std::string>& expected, Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto allIn = [&] {
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& who) {
      return std::any_of(shots_.begin(), shots_.end(),
                         [&](const auto& shot) { return shot.first == who; });
    });
  };
  // An empty `expected` is met at once. The whole list is returned, not just what is new, so a
  // caller can pass its size as the next `seen`.
  changed_.wait_until(lock, until, [&] { return shots_.size() > seen || allIn(); });
  return shots_;
}

}  // namespace oculatra::rig
