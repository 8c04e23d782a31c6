// What the machines of a rig say to each other through the broker: the
// topics under oculatra/RIG/, and the orders the coordinator publishes
// (a release, settings), read as hostile input: at most kMaxPayload bytes
// of strict JSON, unknown fields ignored, every known field checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oculatra::rig {

inline constexpr std::size_t kMaxPayload = 64 * 1024;
inline constexpr std::size_t kMaxComment = 255;  // as the library takes it

// A rig's or a node's name in a topic: 1 to 64 of A-Z a-z 0-9 . _ -, so that
// no name holds a level separator or a wildcard.
bool isTopicName(const std::string& name);

class Topics {
 public:
  enum class Kind { Release, Settings, Round, NodeStatus, CameraStatus, CameraShot };
  struct Parsed {
    Kind kind;
    std::string node, camera;  // empty for what the whole rig is sent
  };

  explicit Topics(std::string rig) : prefix_("oculatra/" + std::move(rig) + "/") {}

  std::string release() const { return prefix_ + "release"; }
  std::string settings() const { return prefix_ + "settings"; }
  std::string round() const { return prefix_ + "round"; }
  std::string nodeStatus(const std::string& node) const {
    return prefix_ + "nodes/" + node + "/status";
  }
  std::string camera(const std::string& node, const std::string& camera, Kind kind) const;
  // Every topic of the rig, for a subscription.
  std::string everything() const { return prefix_ + "#"; }
  // A coordinator's own marker, sent to itself: the broker delivers it after
  // every retained message of the subscription made before it.
  std::string sync(const std::string& id) const { return prefix_ + "sync/" + id; }

  // What `topic` is; nothing for a topic of another rig or none of ours.
  std::optional<Parsed> parse(const std::string& topic) const;

 private:
  std::string prefix_;
};

struct ReleaseOrder {
  std::int64_t round = 0;            // from 1
  std::optional<std::int64_t> atMs;  // Unix milliseconds; none: at once
  std::optional<std::string> comment;
};

struct SettingsOrder {
  std::optional<std::int32_t> shutter, aperture, zoom;
  std::optional<std::string> comment;
  // "set": the camera's own settings by name and value ({"iso": "400"}),
  // after the others, in the order of their names.
  std::vector<std::pair<std::string, std::string>> named;
};

// The order in `payload`; nothing, with `why`, for one that is not.
std::optional<ReleaseOrder> parseRelease(std::string_view payload, std::string& why);
std::optional<SettingsOrder> parseSettings(std::string_view payload, std::string& why);

}  // namespace oculatra::rig
