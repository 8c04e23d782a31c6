/*
 * Turns MQTT topics and JSON payloads into checked values, and builds the topics of single
 * cameras. Both payload parsers first get a bounded JSON object from objectOf, then pass it
 * through small field checks that leave an absent field unset and stop at the first bad one with a
 * reason in `why`. An order is returned only when all its fields hold, so a caller never gets half
 * of one. Building and parsing topics share segment(), which keeps the spelling of the last level
 * the same both ways.
 */
#include "rig_messages.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace oculatra::rig {
namespace {

using nlohmann::json;

// The payload as a JSON object; nothing, with `why`, otherwise.
std::optional<json> objectOf(std::string_view payload, std::string& why) {
  // Checked before parsing, so an oversized message costs no parsing work.
  if (payload.size() > kMaxPayload) {
    why = "a message of " + std::to_string(payload.size()) + " bytes (at most " +
          std::to_string(kMaxPayload) + ")";
    return std::nullopt;
  }
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
  // next.
  json value = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  return value;
}

// A field that must be an integer from `lowest` to `highest` when it is there.
bool integer(const json& object, const char* key, std::int64_t lowest, std::int64_t highest,
             std::optional<std::int64_t>& out, std::string& why) {
  const auto found = object.find(key);
  // Absent is fine and leaves `out` as it was; a caller that needs the field checks for that
  // itself. An explicit null is not absent and is refused, as is 5.0, which JSON reads as a
  // floating-point number.
  if (found == object.end()) return true;
  bool fits = found->is_number_integer();
  if (fits && found->is_number_unsigned()) {  // what JSON says as a positive number
    const std::uint64_t value = found->get<std::uint64_t>();
    // Compared as unsigned, because a number above the signed range, such as 18446744073709551615,
    // would turn into -1 if read as signed. A lowest of 0 or less needs no test here, and a
    // negative one cast to unsigned would become huge.
    fits = value <= static_cast<std::uint64_t>(highest) &&
           (lowest <= 0 || value >= static_cast<std::uint64_t>(lowest));
  } else if (fits) {
    fits = found->get<std::int64_t>() >= lowest && found->get<std::int64_t>() <= highest;
  }
  if (!fits) {
    why = std::string("'") + key + "' must be a whole number from " + std::to_string(lowest) +
          " to " + std::to_string(highest);
    return false;
  }
  out = found->get<std::int64_t>();
  return true;
}

constexpr std::size_t kMaxNamedSettings = 32;
constexpr std::size_t kMaxSettingText = 255;

bool comment(const json& object, std::optional<std::string>& out, std::string& why) {
  const auto found = object.find("comment");
  if (found == object.end()) return true;
  // The length is in bytes, not characters. The type is tested first, since get_ref throws on
  // anything but a string.
  if (!found->is_string() || found->get_ref<const std::string&>().size() > kMaxComment) {
    why = "'comment' must be a text of at most " + std::to_string(kMaxComment) + " bytes";
    return false;
  }
  out = found->get<std::string>();
  return true;
}

bool step(const json& object, const char* key, std::optional<std::int32_t>& out, std::string& why) {
  std::optional<std::int64_t> value;
  // The upper bound makes the cast below exact.
  if (!integer(object, key, 0, std::numeric_limits<std::int32_t>::max(), value, why)) return false;
  if (value) out = static_cast<std::int32_t>(*value);
  return true;
}

// Kinds that are not the last level of a camera's topic give an empty string.
const char* segment(Topics::Kind kind) {
  switch (kind) {
    case Topics::Kind::Release:
      return "release";
    case Topics::Kind::Settings:
      return "settings";
    case Topics::Kind::CameraStatus:
      return "status";
    case Topics::Kind::CameraShot:
      return "shot";
    case Topics::Kind::Round:
    case Topics::Kind::NodeStatus:
      break;
  }
  return "";
}

}  // namespace

// The allowed characters leave out '/', '+' and '#', which separate levels or act as wildcards in
// MQTT, so a name always stays one plain level.
bool isTopicName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// The names are not checked here; a caller passes ones that isTopicName accepts, or parse would
// not read the result back.
std::string Topics::camera(const std::string& node, const std::string& name, Kind kind) const {
  return prefix_ + "cameras/" + node + "/" + name + "/" + segment(kind);
}

std::optional<Topics::Parsed> Topics::parse(const std::string& topic) const {
  if (topic.compare(0, prefix_.size(), prefix_) != 0) return std::nullopt;
  const std::string rest = topic.substr(prefix_.size());
  // Orders to the whole rig share their kinds with those to one camera; the empty node and camera
  // tell them apart.
  if (rest == "release") return Parsed{Kind::Release, {}, {}};
  if (rest == "settings") return Parsed{Kind::Settings, {}, {}};
  if (rest == "round") return Parsed{Kind::Round, {}, {}};
  // nodes/NODE/status, cameras/NODE/CAMERA/(status|shot|release|settings)
  std::string levels[5];
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    // Tested before the write, so a sixth level is refused instead of running past the array. A
    // fifth is stored, then turned down by the counts below.
    if (count == 5) return std::nullopt;
    levels[count++] = rest.substr(start, slash - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only the middle levels are names: in "cameras/n1/left/shot" these are "n1" and "left". The
  // first and last are compared with fixed words further down.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    if (!isTopicName(levels[i])) return std::nullopt;
  }
  if (count == 3 && levels[0] == "nodes" && levels[2] == "status") {
    return Parsed{Kind::NodeStatus, levels[1], {}};
  }
  if (count != 4 || levels[0] != "cameras") return std::nullopt;
  for (const Kind kind : {Kind::CameraStatus, Kind::CameraShot, Kind::Release, Kind::Settings}) {
    if (levels[3] == segment(kind)) return Parsed{kind, levels[1], levels[2]};
  }
  return std::nullopt;
}

std::optional<ReleaseOrder> parseRelease(std::string_view payload, std::string& why) {
  const std::optional<json> object = objectOf(payload, why);
  if (!object) return std::nullopt;
  ReleaseOrder order;
  std::optional<std::int64_t> round;
  if (!integer(*object, "round", 1, std::numeric_limits<std::int64_t>::max(), round, why) ||
      !integer(*object, "at", 0, std::numeric_limits<std::int64_t>::max() / 1000, order.atMs,
               why) ||
      !comment(*object, order.comment, why)) {
    return std::nullopt;
  }
  // integer() accepts a missing field, so the one that is required is tested here.
  if (!round) {
    why = "a release needs its 'round'";
    return std::nullopt;
  }
  order.round = *round;
  return order;
}

std::optional<SettingsOrder> parseSettings(std::string_view payload, std::string& why) {
  const std::optional<json> object = objectOf(payload, why);
  if (!object) return std::nullopt;
  SettingsOrder order;
  if (!step(*object, "shutter", order.shutter, why) ||
      !step(*object, "aperture", order.aperture, why) || !step(*object, "zoom", order.zoom, why) ||
      !comment(*object, order.comment, why)) {
    return std::nullopt;
  }
  if (const auto named = object->find("set"); named != object->end()) {
    if (!named->is_object() || named->size() > kMaxNamedSettings) {
      why = "'set' must be an object of at most " + std::to_string(kMaxNamedSettings) + " settings";
      return std::nullopt;
    }
    for (const auto& [name, value] : named->items()) {
      if (name.empty() || name.size() > kMaxSettingText ||
          !(value.is_string() || value.is_number()) ||
          (value.is_string() && value.get_ref<const std::string&>().size() > kMaxSettingText)) {
        why = "each of 'set' is a name and a text or a number, each at most " +
              std::to_string(kMaxSettingText) + " bytes";
        return std::nullopt;
      }
      // Numbers become their JSON text, so 8 is kept as "8" beside texts such as "auto", and the
      // order holds a single type.
      order.named.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
  }
  // An object with nothing to set, such as {} or one with an empty 'set', is refused and not taken
  // as an order that does nothing.
  if (!order.shutter && !order.aperture && !order.zoom && !order.comment && order.named.empty()) {
    why = "settings need 'shutter', 'aperture', 'zoom', 'comment' or 'set'";
    return std::nullopt;
  }
  return order;
}

}  // namespace oculatra::rig
