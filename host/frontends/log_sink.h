// The log of a running host on standard error. A line of what the host did
// (info, warning, error) is written at once, so that a host killed -9 has
// told everything it did; debug lines are written in batches, a line waiting
// at most kLogDelay, so that --verbose puts no write between one answer and
// the next. Each line is "PROGRAM: text"; under the journal it begins with
// its "<N>" priority, so that the journal can filter by severity.
#pragma once

#include <chrono>
#include <string>

#include "log.h"

namespace oculatra::host {

struct LogOptions {
  bool verbose = false;     // debug lines too
  bool priorities = false;  // "<N>" in front of each line
};

class LogSink final : public Log {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLogDelay{20};

  LogSink(std::string program, LogOptions options);
  ~LogSink() { flush(); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void write(Severity severity, const std::string& line) override;
  // When the oldest waiting line is due; max() while none waits.
  Clock::time_point due() const { return pending_.empty() ? Clock::time_point::max() : due_; }
  void flushIfDue(Clock::time_point now) {
    if (now >= due()) flush();
  }
  void flush();

  // A failure before the host runs: one error line, written at once, as the
  // running host's log would write it (with its priority under the journal).
  static void startupError(const std::string& program, const std::string& message);

 private:
  std::string prefix_;
  LogOptions options_;
  std::string pending_;
  Clock::time_point due_;
};

// Whether standard error is the journal's stream, as systemd says in
// JOURNAL_STREAM ("device:inode"); not when it has been redirected since.
bool stderrIsJournal();

}  // namespace oculatra::host
