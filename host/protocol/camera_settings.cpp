/*
 * Checks a proposed value against a camera's description of a setting, and translates between such
 * values and the step numbers of the block's commands. Ranges go through one pair of helpers,
 * numberOf and rangeIndex, for both the check and the translation, so the two agree on which
 * values lie on a step. Failure is told by an empty optional, a null pointer or, in refusalFor, a
 * text for the user. Nothing here talks to a camera or keeps state.
 */
#include "camera_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace oculatra::host {
namespace {

// Counted in bytes, so text with multi-byte characters reaches it sooner.
constexpr std::size_t kMostText = 255;

// The whole text must be a finite number. Unlike positiveNumber it takes a sign, since a range may
// start below zero.
std::optional<double> numberOf(const std::string& text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Where `value` falls on the range's steps; none when it falls between them.
std::optional<long> rangeIndex(const CameraSetting& setting, double value) {
  if (value < setting.low - 1e-9 || value > setting.high + 1e-9) return std::nullopt;
  // A range without a positive increment has no steps to miss: whatever lies within the limits is
  // accepted, under index 0.
  if (setting.increment <= 0) return 0;
  const double steps = (value - setting.low) / setting.increment;
  const double nearest = std::round(steps);
  // Decimal fractions are seldom exact in binary, hence the tolerance. From low 0.5 in steps of
  // 0.1, 0.8 comes out at about 3 and is taken as 3; 0.85 gives about 3.5 and is refused.
  if (std::fabs(steps - nearest) > 1e-6) return std::nullopt;
  return static_cast<long>(nearest);
}

}  // namespace

std::optional<double> positiveNumber(const std::string& text) {
  // strtod would skip leading spaces and take signs, "inf" and "nan"; the first character rules
  // these out.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !(value > 0) || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The pointer leads into `description.settings` and is good only until that vector changes. Of two
// settings with one name, the first is found.
const CameraSetting* findSetting(const CameraDescription& description, const std::string& name) {
  const auto found = std::find_if(description.settings.begin(), description.settings.end(),
                                  [&](const CameraSetting& s) { return s.name == name; });
  return found == description.settings.end() ? nullptr : &*found;
}

CameraSetting* findSetting(CameraDescription& description, const std::string& name) {
  // The cast to const picks the other overload; without it this one would call itself. Taking
  // const away again is sound because the caller's description is not const.
  return const_cast<CameraSetting*>(
      findSetting(static_cast<const CameraDescription&>(description), name));
}

bool sameDescription(const CameraDescription& a, const CameraDescription& b) {
  const auto setting = [](const CameraSetting& s) {
    // A field added to CameraSetting must be added here too, or a change in it goes unnoticed.
    return std::tie(s.name, s.label, s.kind, s.choices, s.low, s.high, s.increment, s.value,
                    s.readOnly, s.steps, s.choiceSteps);
  };
  const auto storage = [](const CameraStorage& s) {
    return std::tie(s.name, s.freeBytes, s.shotsLeft);
  };
  // The sizes are compared first because the loops below index both sides by a's size. Order
  // counts: the same settings in another order differ.
  if (std::tie(a.model, a.serial, a.lens, a.batteryPercent, a.battery, a.bulb) !=
          std::tie(b.model, b.serial, b.lens, b.batteryPercent, b.battery, b.bulb) ||
      a.settings.size() != b.settings.size() || a.storages.size() != b.storages.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.settings.size(); ++i) {
    if (setting(a.settings[i]) != setting(b.settings[i])) return false;
  }
  for (std::size_t i = 0; i < a.storages.size(); ++i) {
    if (storage(a.storages[i]) != storage(b.storages[i])) return false;
  }
  return true;
}

std::string rangeText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string refusalFor(const CameraSetting* setting, const std::string& name,
                       const std::string& value) {
  if (setting == nullptr) return "no setting named " + name;
  // Where char is signed, the bytes of "é" are negative and would pass for control characters
  // without the cast.
  const bool control = std::any_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) return name + " takes no control characters";
  if (setting->readOnly) return name + " is read-only";
  switch (setting->kind) {
    case CameraSetting::Kind::Choice:
      if (std::find(setting->choices.begin(), setting->choices.end(), value) ==
          setting->choices.end()) {
        return "'" + value + "' is not one of " + name + "'s choices";
      }
      return {};
    case CameraSetting::Kind::Range: {
      const std::optional<double> number = numberOf(value);
      if (!number || !rangeIndex(*setting, *number)) {
        return "'" + value + "' is not in " + name + "'s range, " + rangeText(setting->low) +
               " to " + rangeText(setting->high) +
               (setting->increment > 0 ? " in steps of " + rangeText(setting->increment) : "");
      }
      return {};
    }
    case CameraSetting::Kind::Toggle:
      if (value != "0" && value != "1") return name + " takes 0 or 1";
      return {};
    case CameraSetting::Kind::Text:
      if (value.size() > kMostText) {
        return name + " takes at most " + std::to_string(kMostText) + " bytes";
      }
      return {};
  }
  return "no setting named " + name;
}

std::optional<std::int32_t> stepOf(const CameraSetting& setting, const std::string& value) {
  if (setting.steps == CameraSetting::Steps::ByChoice) {
    const auto found = std::find(setting.choices.begin(), setting.choices.end(), value);
    if (found == setting.choices.end()) return std::nullopt;
    const auto index = static_cast<std::size_t>(found - setting.choices.begin());
    // choiceSteps may be shorter than choices, and -1 in it marks a choice no step reaches.
    if (index >= setting.choiceSteps.size() || setting.choiceSteps[index] < 0) return std::nullopt;
    return setting.choiceSteps[index];
  }
  if (setting.steps == CameraSetting::Steps::ByRange) {
    const std::optional<double> number = numberOf(value);
    if (!number) return std::nullopt;
    const std::optional<long> index = rangeIndex(setting, *number);
    if (!index) return std::nullopt;
    // With low 2 and increment 0.5, "3.5" is step 3, and valueOfStep turns 3 back into "3.5".
    return static_cast<std::int32_t>(*index);
  }
  return std::nullopt;
}

std::optional<std::string> valueOfStep(const CameraSetting& setting, std::int32_t step) {
  // Has to come first, or a step of -1 would match the choices marked as having none.
  if (step < 0) return std::nullopt;
  if (setting.steps == CameraSetting::Steps::ByChoice) {
    for (std::size_t i = 0; i < setting.choiceSteps.size() && i < setting.choices.size(); ++i) {
      if (setting.choiceSteps[i] == step) return setting.choices[i];
    }
    return std::nullopt;
  }
  if (setting.steps == CameraSetting::Steps::ByRange) {
    const double value = setting.low + step * (setting.increment > 0 ? setting.increment : 1);
    if (value > setting.high + 1e-9) return std::nullopt;
    return rangeText(value);
  }
  return std::nullopt;
}

}  // namespace oculatra::host
