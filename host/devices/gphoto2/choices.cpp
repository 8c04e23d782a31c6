#include "choices.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace oculatra::gphoto2 {
namespace {

// The whole of `text` as a positive number, in the C locale's notation.
std::optional<double> wholeNumber(const std::string& text) {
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

std::vector<std::string> ordered(const std::vector<std::string>& choices,
                                 std::optional<double> (*parse)(const std::string&),
                                 bool descending) {
  std::vector<std::pair<double, std::string>> valued;
  for (const std::string& choice : choices) {
    if (const std::optional<double> value = parse(choice)) valued.emplace_back(*value, choice);
  }
  std::stable_sort(valued.begin(), valued.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  std::vector<std::string> steps;
  for (auto& [value, choice] : valued) steps.push_back(std::move(choice));
  return steps;
}

}  // namespace

std::optional<double> parseShutterSeconds(const std::string& choice) {
  std::string text = choice;
  while (!text.empty() && (text.back() == 's' || text.back() == '"' || text.back() == ' ')) {
    text.pop_back();
  }
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return wholeNumber(text);
  const std::optional<double> numerator = wholeNumber(text.substr(0, slash));
  const std::optional<double> denominator = wholeNumber(text.substr(slash + 1));
  if (!numerator || !denominator) return std::nullopt;
  return *numerator / *denominator;
}

std::optional<double> parseFNumber(const std::string& choice) {
  std::string text = choice;
  if (text.size() > 2 && (text[0] == 'f' || text[0] == 'F') && text[1] == '/') {
    text = text.substr(2);
  } else if (text.size() > 1 && (text[0] == 'f' || text[0] == 'F')) {
    text = text.substr(1);
  }
  return wholeNumber(text);
}

std::vector<std::string> shutterSteps(const std::vector<std::string>& choices) {
  return ordered(choices, parseShutterSeconds, true);
}

std::vector<std::string> apertureSteps(const std::vector<std::string>& choices) {
  return ordered(choices, parseFNumber, false);
}

}  // namespace oculatra::gphoto2
