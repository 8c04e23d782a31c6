#include "log_sink.h"

#include <cstdio>
#include <utility>

namespace oculatra::host {

LogSink::LogSink(std::string program, LogOptions options)
    : prefix_(std::move(program) + ": "), options_(options) {}

void LogSink::write(Severity severity, const std::string& line) {
  if (severity == Severity::Debug && !options_.verbose) return;
  if (pending_.empty()) due_ = Clock::now() + kLogDelay;
  if (options_.priorities) {
    pending_ += '<';
    pending_ += std::to_string(static_cast<int>(severity));
    pending_ += '>';
  }
  pending_ += prefix_;
  pending_ += line;
  pending_ += '\n';
}

void LogSink::flush() {
  if (pending_.empty()) return;
  // A log that cannot be written is dropped.
  std::fwrite(pending_.data(), 1, pending_.size(), stderr);
  std::fflush(stderr);
  pending_.clear();
}

}  // namespace oculatra::host
