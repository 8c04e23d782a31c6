/*
 * Gathers log lines in one buffer and sends them to standard error together. write() adds a line
 * and flush() empties the buffer, at once for anything above debug level.
 */
#include "log_sink.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace oculatra::host {

LogSink::LogSink(std::string program, LogOptions options)
    : prefix_(std::move(program) + ": "), options_(options) {}

void LogSink::write(Severity severity, const std::string& line) {
  if (severity == Severity::Debug && !options_.verbose) return;
  // Set by the first waiting line only, so that later ones cannot put the write off.
  if (pending_.empty()) due_ = Clock::now() + kLogDelay;
  if (options_.priorities) {
    pending_ += '<';
    pending_ += std::to_string(static_cast<int>(severity));
    pending_ += '>';
  }
  pending_ += prefix_;
  pending_ += line;
  pending_ += '\n';
  // Debug lines still waiting go out with this one, ahead of it, which keeps the order.
  if (severity != Severity::Debug) flush();
}

void LogSink::startupError(const std::string& program, const std::string& message) {
  LogSink(program, {false, stderrIsJournal()}).error(message);
}

bool stderrIsJournal() {
#ifdef _WIN32
  return false;
#else
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  struct stat st;
  return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
         fstat(2, &st) == 0 && st.st_dev == device && st.st_ino == inode;
#endif
}

void LogSink::flush() {
  if (pending_.empty()) return;
  // A log that cannot be written is dropped.
  std::fwrite(pending_.data(), 1, pending_.size(), stderr);
  std::fflush(stderr);
  pending_.clear();
}

}  // namespace oculatra::host
