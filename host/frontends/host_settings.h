// What every front end is told, whatever its device: where pictures go, what
// the log shows, and the faults that tests of clients ask for.
#pragma once

#include <chrono>
#include <string>

#include "host_core.h"
#include "log.h"

namespace oculatra::host {

struct HostSettings {
  std::string name;       // the camera's (POSIX); empty: the default camera
  std::string outputDir;  // empty: a new private directory, made at start
  bool verbose = false;   // debug lines in the log
  FileNamePattern filename = FileNamePattern::standard();  // how pictures are named
  // The program run after each saved shot (POSIX); empty: none.
  std::string onSaved;
  std::chrono::seconds onSavedTimeout{300};
  ReplyFaults faults;
  // Commands answered before the host quits (stopAfter) or goes silent
  // (hangAfter) without answering the next one; -1: never.
  long stopAfter = -1;
  long hangAfter = -1;
};

enum class Verdict { Answer, Stop, Hang };

// The rules of stopAfter and hangAfter, asked before each command.
class FaultRules {
 public:
  FaultRules(const HostSettings& settings, Log& log) : settings_(settings), log_(log) {}

  Verdict next() {
    if (settings_.stopAfter >= 0 && answered_ >= settings_.stopAfter) {
      log_.info("stopping without answering");
      return Verdict::Stop;
    }
    if (settings_.hangAfter >= 0 && answered_ >= settings_.hangAfter) {
      log_.info("no longer answering");
      return Verdict::Hang;
    }
    ++answered_;
    return Verdict::Answer;
  }

 private:
  const HostSettings& settings_;
  Log& log_;
  long answered_ = 0;
};

}  // namespace oculatra::host
