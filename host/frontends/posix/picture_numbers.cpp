/*
 * Holds the numbers in memory, loaded once by the constructor and written back whole by each
 * remember() that has a state directory. calls_ serves as a clock, and used_ keeps its reading for
 * each directory, so numbers_ and used_ must gain and lose the same keys.
 */
#include "picture_numbers.h"

#include <sstream>
#include <utility>

#include "state_file.h"

namespace oculatra::host {
namespace {

constexpr const char* kFileName = "picture-numbers";

}  // namespace

PictureNumbers::PictureNumbers(std::string stateDir, Log& log)
    : stateDir_(std::move(stateDir)), log_(log) {
  if (stateDir_.empty()) return;
  std::string text, why;
  if (!readStateFile(stateDir_, kFileName, text, why)) {
    log_.error(
        "the last picture numbers cannot be read, so numbers start after the highest"
        " in each directory: " +
        why);
  }
  std::istringstream lines(text);
  // Malformed lines are skipped one by one. The rest of a line is the path, so "12 /a b" gives 12
  // for "/a b".
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long number = 0;
    std::string dir;
    if (!(fields >> number) || number < 0) continue;
    std::getline(fields >> std::ws, dir);
    if (dir.empty() || dir.front() != '/') continue;
    numbers_[dir] = number;
    used_[dir] = ++calls_;
  }
}

long PictureNumbers::last(const std::string& dir) {
  const auto found = numbers_.find(dir);
  return found == numbers_.end() ? 0 : found->second;
}

void PictureNumbers::remember(const std::string& dir, long number) {
  // A directory's path cannot hold a newline here: it would end its line.
  if (dir.find('\n') != std::string::npos) return;
  numbers_[dir] = number;
  used_[dir] = ++calls_;
  // The entry just written has the highest count, so an older one goes.
  while (numbers_.size() > kMaxDirectories) {
    auto oldest = used_.begin();
    for (auto it = used_.begin(); it != used_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    // Erased first, because the key it uses belongs to the used_ entry.
    numbers_.erase(oldest->first);
    used_.erase(oldest);
  }
  if (stateDir_.empty()) return;
  std::string text;
  for (const auto& [path, last] : numbers_) text += std::to_string(last) + " " + path + "\n";
  std::string why;
  if (!writeStateFile(stateDir_, kFileName, text, why) && !warned_) {
    warned_ = true;  // once: it would be every picture's line
    log_.warning("the last picture number is not kept on disk: " + why);
  }
}

}  // namespace oculatra::host
