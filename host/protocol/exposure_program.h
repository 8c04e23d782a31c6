// Exposure programs the core runs as captures of its own: a bulb exposure,
// the shutter held open for as long as asked, and a bracket of shots at
// shutter speeds around the current one. Their pictures are saved as a
// release's are, and never touch the block.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "camera_device.h"

namespace oculatra::host {

inline constexpr std::chrono::milliseconds kShortestBulb{1000};
inline constexpr std::chrono::milliseconds kLongestBulb{3600 * 1000};
inline constexpr int kBracketCounts[] = {3, 5, 7, 9};
inline constexpr double kFewestBracketStops = 1.0 / 3, kMostBracketStops = 3;

// How a program went.
struct ProgramResult {
  std::string error;  // empty: every shot was taken and saved (or kept on the card)
  // The number of the group's first saved shot; 0 when none was saved.
  long group = 0;
  // Each shot's picture, in order; empty for one kept on the card only.
  std::vector<std::string> pictures;
  std::string warning;  // a trouble after every shot was saved
};

class ProgramSink {
 public:
  virtual void programEnded(const ProgramResult& result) = 0;

 protected:
  ~ProgramSink() = default;
};

// The exposure a bulb of `seconds` asks for; none, with `why`, outside 1 s
// to 1 h or between its steps of 0.1 s.
std::optional<std::chrono::milliseconds> bulbExposure(double seconds, std::string& why);

// A shutter speed's length in seconds, from the camera's text for it
// ("1/125", "1/125s", "2", "0.5s", "30\""); none for "bulb" and the like.
std::optional<double> shutterSeconds(const std::string& text);

// The shutter speeds of a bracket of `count` shots `stops` apart around the
// setting's current one, shortest first (the middle one is the current
// speed); empty, with `why`, when the camera's speeds do not reach them.
std::vector<std::string> planBracket(const CameraSetting& shutter, int count, double stops,
                                     std::string& why);

}  // namespace oculatra::host
