// The program run after each saved shot (--on-saved): run directly, no
// shell, with the shot's paths as its arguments and OCULATRA_SHOT and
// OCULATRA_SOURCE in its environment. Runs go one at a time, in order, from
// a bounded queue, and never hold up the host's loop: their output and their
// end come through descriptors the loop polls.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "event_source.h"
#include "host_core.h"
#include "log.h"
#include "unique_fd.h"

namespace oculatra::host {

// The program to run for `name`: a path (made absolute), or a name looked
// up in PATH; empty, with `why`, when there is no executable file of that name.
std::string findProgram(const std::string& name, std::string& why);

class OnSavedRunner final : public ShotSink, public EventSource {
 public:
  static constexpr std::size_t kMaxWaiting = 1000;
  // A run past its time gets SIGTERM, and SIGKILL this long after.
  static constexpr std::chrono::seconds kKillGrace{2};
  // The longest line of its output logged as one; longer ones are split.
  static constexpr std::size_t kLongestLine = 4096;

  // `program` is a path that findProgram() gave.
  OnSavedRunner(std::string program, std::chrono::seconds timeout, Log& log);
  ~OnSavedRunner();
  OnSavedRunner(const OnSavedRunner&) = delete;
  OnSavedRunner& operator=(const OnSavedRunner&) = delete;

  void shotSaved(SavedShot shot) override;

  // Two entries, always: the running program's output and its end.
  void appendPollFds(std::vector<pollfd>& fds) const override;
  // Takes its output and notes its end (`fds` are those appended), then
  // tick().
  void service(const pollfd* fds, Clock::time_point now) override;
  // Ends a run past its time, and starts the next when none runs.
  void tick(Clock::time_point now);
  Clock::time_point wakeAt() const override;

  // The host stops: the running program gets up to `grace` to end, then is
  // ended; runs still waiting are logged as not run. Waits at most `grace`
  // (and kKillGrace for a program that ignores SIGTERM).
  void finish(std::chrono::milliseconds grace);

  bool idle() const { return !running_ && waiting_.empty(); }

 private:
  struct Run {
    SavedShot shot;
    pid_t pid = -1;
    posix::UniqueFd pidfd;
    posix::UniqueFd output;
    std::string partial;  // output after its last newline
    Clock::time_point started{};
    bool terminated = false;  // SIGTERM sent for its time
    Clock::time_point killAt = Clock::time_point::max();
  };

  void start(SavedShot shot, Clock::time_point now);
  // `all`: what is left once it has ended (a child of its own may go on).
  void readOutput(bool all);
  void logLine(const std::string& line);
  // Reaps the program once it has exited; true when it has.
  bool reap();
  void signalGroup(int signal);
  std::string runName(const SavedShot& shot) const;

  std::string program_;
  std::string name_;  // its file name, for the log
  std::chrono::seconds timeout_;
  Log& log_;
  std::deque<SavedShot> waiting_;
  std::optional<Run> running_;
};

}  // namespace oculatra::host
