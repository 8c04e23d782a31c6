// The host's log on standard error, written in batches: a line waits at most
// kLogDelay, so that no write stands between one answer and the next accept.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "posix_ipc.h"

namespace oculatra::host {

class LogBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLogDelay{20};

  // `program` leads every line.
  explicit LogBuffer(std::string program) : prefix_(std::move(program) + ": ") {}
  ~LogBuffer() { flush(); }
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  void add(const std::string& line) {
    if (pending_.empty()) due_ = Clock::now() + kLogDelay;
    pending_ += prefix_;
    pending_ += line;
    pending_ += '\n';
  }
  // When the oldest waiting line is due; max() while none waits.
  Clock::time_point due() const { return pending_.empty() ? Clock::time_point::max() : due_; }
  void flushIfDue(Clock::time_point now) {
    if (now >= due()) flush();
  }
  void flush() {
    // A log that cannot be written is dropped.
    if (!pending_.empty()) posix::writeAll(STDERR_FILENO, pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  std::string prefix_;
  std::string pending_;
  Clock::time_point due_;
};

}  // namespace oculatra::host
