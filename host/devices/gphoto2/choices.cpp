/*
 * Each choice is paired with its parsed number and sorted by it, and a choice's place in the
 * result is its step number. Both step functions share ordered() and differ only in parser and
 * direction.
 */
#include "choices.h"

#include <algorithm>
#include <utility>

#include "camera_settings.h"

namespace oculatra::gphoto2 {
namespace {

std::vector<std::string> ordered(const std::vector<std::string>& choices,
                                 std::optional<double> (*parse)(const std::string&),
                                 bool descending) {
  std::vector<std::pair<double, std::string>> valued;
  for (const std::string& choice : choices) {
    if (const std::optional<double> value = parse(choice)) valued.emplace_back(*value, choice);
  }
  // Stable, so choices of equal value keep the camera's order, each with a step of its own.
  // Apertures "f/8", "auto", "f/2.8" give step 0 "f/2.8" and step 1 "f/8".
  std::stable_sort(valued.begin(), valued.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  std::vector<std::string> steps;
  for (auto& [value, choice] : valued) steps.push_back(std::move(choice));
  return steps;
}

}  // namespace

std::optional<double> parseFNumber(const std::string& choice) {
  std::string text = choice;
  // "f/5.6" loses two characters, "F8" one.
  if (text.size() > 2 && (text[0] == 'f' || text[0] == 'F') && text[1] == '/') {
    text = text.substr(2);
  } else if (text.size() > 1 && (text[0] == 'f' || text[0] == 'F')) {
    text = text.substr(1);
  }
  return host::positiveNumber(text);
}

std::vector<std::string> shutterSteps(const std::vector<std::string>& choices) {
  return ordered(choices, host::shutterSeconds, true);
}

std::vector<std::string> apertureSteps(const std::vector<std::string>& choices) {
  return ordered(choices, parseFNumber, false);
}

}  // namespace oculatra::gphoto2
