// What the simulated host is told on its command line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace oculatra::sim {

enum class CameraState { Ready, Busy, NotConnected };

struct SimOptions {
  CameraState camera = CameraState::Ready;
  int saveDelayMs = 200;
  bool cardOnly = false;
  // Replies given instead of handling the command, by command code.
  std::map<std::int32_t, std::int32_t> forcedReplies;
  // Written into `reply` when the capture ends, instead of REPLY_SAVED.
  std::optional<std::int32_t> endReply;
  // Commands answered before the host quits (stopAfter) or goes silent
  // (hangAfter) without answering the next one; -1: never.
  long stopAfter = -1;
  long hangAfter = -1;
  std::string outputDir;  // empty: a fresh directory made at start
};

struct ParseResult {
  std::optional<SimOptions> options;  // empty when the command line is wrong
  std::string error;                  // why, when it is wrong
  bool help = false;
};

ParseResult parseSimOptions(int argc, const char* const* argv);
extern const char kSimUsage[];

}  // namespace oculatra::sim
