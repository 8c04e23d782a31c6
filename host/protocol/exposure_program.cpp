/*
 * Works out the times for two kinds of exposure: a checked length for a bulb exposure, and the
 * list of shutter speeds for a bracket around the current one. Bracket speeds are compared as
 * base-2 logarithms of seconds, where one stop is a distance of 1. Both planners explain a refusal
 * in `why` and return nothing usable with it; neither sets anything on the camera.
 */
#include "exposure_program.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "camera_settings.h"

namespace oculatra::host {
namespace {

// A third of a stop is the finest step bodies give; a speed counts as the
// one asked for within half of that (1/125 stands for 2^-7).
constexpr double kStopTolerance = 1.0 / 6 + 1e-6;

// "1/3", "1", "1 2/3" (stops).
std::string stopsText(int thirds) {
  const int whole = thirds / 3, part = thirds % 3;
  if (part == 0) return std::to_string(whole);
  const std::string fraction = std::to_string(part) + "/3";
  return whole == 0 ? fraction : std::to_string(whole) + " " + fraction;
}

}  // namespace

std::optional<std::chrono::milliseconds> bulbExposure(double seconds, std::string& why) {
  // In range first: nothing out of it is ever turned into a count.
  const double tenths = std::round(seconds * 10);
  // The limits are in milliseconds, so dividing by 100 gives tenths of a second, the unit of
  // `tenths`.
  if (!std::isfinite(seconds) || tenths < kShortestBulb.count() / 100.0 ||
      tenths > kLongestBulb.count() / 100.0) {
    why = "a bulb exposure is 1 s to 3600 s";
    return std::nullopt;
  }
  // 2.5 s is 25 tenths and becomes 2500 ms; 2.55 s is 25.5 tenths, half a tenth from a whole one,
  // and is refused.
  if (std::fabs(seconds * 10 - tenths) > 1e-6) {
    why = "a bulb exposure is given in steps of 0.1 s";
    return std::nullopt;
  }
  return std::chrono::milliseconds{static_cast<long long>(tenths) * 100};
}

std::optional<double> shutterSeconds(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == 's' || t.back() == '"' || t.back() == ' ')) t.pop_back();
  const std::size_t slash = t.find('/');
  if (slash == std::string::npos) return positiveNumber(t);
  const std::optional<double> top = positiveNumber(t.substr(0, slash));
  const std::optional<double> bottom = positiveNumber(t.substr(slash + 1));
  if (!top || !bottom) return std::nullopt;
  return *top / *bottom;
}

std::vector<std::string> planBracket(const CameraSetting& shutter, int count, double stops,
                                     std::string& why) {
  if (std::find(std::begin(kBracketCounts), std::end(kBracketCounts), count) ==
      std::end(kBracketCounts)) {
    why = "a bracket is 3, 5, 7 or 9 shots";
    return {};
  }
  // 0.3333 gives 0.9999 and counts as one third; 0.33 gives 0.99 and is refused.
  const double thirds = std::round(stops * 3);
  if (!std::isfinite(stops) || std::fabs(stops * 3 - thirds) > 1e-3 || thirds < 1 ||
      thirds > kMostBracketStops * 3) {
    why = "a bracket's shots are 1/3 to 3 stops apart, in thirds of a stop";
    return {};
  }
  if (shutter.kind != CameraSetting::Kind::Choice || shutter.readOnly) {
    why = "this camera's shutter speed cannot be set";
    return {};
  }
  const std::optional<double> current = shutterSeconds(shutter.value);
  if (!current) {
    why = "the shutter speed is '" + shutter.value + "', not a time to bracket around";
    return {};
  }
  std::vector<std::string> plan;
  // Five shots run k from -2 to 2, shortest first, with the current speed in the middle.
  const int half = count / 2;
  for (int k = -half; k <= half; ++k) {
    if (k == 0) {
      plan.push_back(shutter.value);
      continue;
    }
    const int away = k * static_cast<int>(thirds);  // in thirds of a stop
    // One stop longer than 1/125 is log2(1/125) + 1, about -5.97. The choice 1/60 is at -5.91,
    // only 0.06 off, and fits.
    const double wanted = std::log2(*current) + away / 3.0;
    const std::string* best = nullptr;
    double bestOff = kStopTolerance;
    for (const std::string& choice : shutter.choices) {
      const std::optional<double> seconds = shutterSeconds(choice);
      if (!seconds) continue;
      const double off = std::fabs(std::log2(*seconds) - wanted);
      if (off <= bestOff) {
        best = &choice;
        bestOff = off;
      }
    }
    // One missing speed gives up the whole bracket, so a caller never gets a partial plan.
    if (best == nullptr) {
      why = "this camera has no shutter speed " + stopsText(std::abs(away)) +
            (std::abs(away) > 3 ? " stops " : " stop ") + (k < 0 ? "shorter" : "longer") +
            " than " + shutter.value;
      return {};
    }
    plan.push_back(*best);
  }
  return plan;
}

}  // namespace oculatra::host
