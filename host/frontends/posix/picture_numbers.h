// The last picture number given in each output directory, for names in
// folders: a state file of the host's, "NUMBER DIRECTORY" a line.
#pragma once

#include <map>
#include <string>

#include "log.h"
#include "picture_namer.h"

namespace oculatra::host {

class PictureNumbers final : public NumberMemory {
 public:
  // The most directories kept; the least recently used go first.
  static constexpr std::size_t kMaxDirectories = 256;

  // `stateDir` empty: nothing is kept across restarts.
  PictureNumbers(std::string stateDir, Log& log);

  long last(const std::string& dir) override;
  void remember(const std::string& dir, long number) override;

 private:
  std::string stateDir_;
  Log& log_;
  std::map<std::string, long> numbers_;
  std::map<std::string, long> used_;  // when each was last used, in calls
  long calls_ = 0;
  bool warned_ = false;
};

}  // namespace oculatra::host
