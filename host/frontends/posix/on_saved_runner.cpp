/*
 * Runs one program per saved shot as a child process, fed from a queue. shotSaved() only queues;
 * the loop's next turn reaches tick() through service(), and tick() starts a run when none is
 * going. While running_ is set, service() drains the output pipe and watches for the exit, and
 * tick() enforces the time limit. reap() reports how a run ended but leaves running_ set, so its
 * caller has to clear it before another run can start. Once the loop has stopped, finish() does
 * the waiting itself.
 */
#include "on_saved_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "child_process.h"

extern char** environ;

namespace oculatra::host {
namespace {

// The regular-file test is needed because directories usually pass access() with X_OK as well.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The result is absolute in both branches because start() hands it to posix_spawn(), which does no
// PATH search of its own.
std::string findProgram(const std::string& name, std::string& why) {
  if (name.find('/') != std::string::npos) {
    std::error_code error;
    const std::string path = std::filesystem::absolute(name, error).lexically_normal().string();
    struct stat st;
    if (error || stat(path.c_str(), &st) != 0) {
      why = "'" + name + "' does not exist";
      return {};
    }
    if (!isExecutableFile(path)) {
      why = "'" + name + "' is not an executable file";
      return {};
    }
    return path;
  }
  const char* searchPath = std::getenv("PATH");
  std::string dirs = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    const std::size_t colon = dirs.find(':', start);
    // For the last entry `colon` is npos, and the huge count is cut off at the end of the string.
    std::string dir = dirs.substr(start, colon - start);
    // An empty entry means the current directory: "/usr/bin::/bin" is searched as /usr/bin, ".",
    // /bin.
    if (dir.empty()) dir = ".";
    const std::string path = std::filesystem::absolute(std::filesystem::path(dir) / name).string();
    if (isExecutableFile(path)) return path;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  why = "no executable file '" + name + "' in PATH";
  return {};
}

OnSavedRunner::OnSavedRunner(std::string program, std::chrono::seconds timeout, Log& log)
    : program_(std::move(program)),
      name_(std::filesystem::path(program_).filename().string()),
      timeout_(timeout),
      log_(log) {}

// Does nothing after finish(), which leaves running_ empty. On other ways out the run gets no time
// to end by itself.
OnSavedRunner::~OnSavedRunner() {
  if (!running_) return;
  signalGroup(SIGKILL);
  reap();
}

std::string OnSavedRunner::runName(const SavedShot& shot) const {
  return name_ + " for shot " + std::to_string(shot.number);
}

// When the queue is full the oldest waiting shot gives way, so the new one is always taken.
void OnSavedRunner::shotSaved(SavedShot shot) {
  if (waiting_.size() >= kMaxWaiting) {
    log_.error(runName(waiting_.front()) + " not run: " + std::to_string(kMaxWaiting) +
               " runs were waiting (its pictures are kept)");
    waiting_.pop_front();
  }
  waiting_.push_back(std::move(shot));
}

// poll() skips negative descriptors, so -1 keeps both places filled and service() can rely on
// fds[0] and fds[1].
void OnSavedRunner::appendPollFds(std::vector<pollfd>& fds) const {
  const bool output = running_ && running_->output.get() >= 0;
  fds.push_back({output ? running_->output.get() : -1, POLLIN, 0});
  fds.push_back({running_ ? running_->pidfd.get() : -1, POLLIN, 0});
}

// A waiting shot with nothing running gives the earliest time there is, which makes the loop take
// its turn at once.
OnSavedRunner::Clock::time_point OnSavedRunner::wakeAt() const {
  if (running_) {
    return running_->terminated ? running_->killAt : running_->started + timeout_;
  }
  return waiting_.empty() ? Clock::time_point::max() : Clock::time_point::min();
}

// Any event counts, not just POLLIN, since a closed pipe may report POLLHUP alone. tick() comes
// last so that the next run can start in the turn that saw the previous one end.
void OnSavedRunner::service(const pollfd* fds, Clock::time_point now) {
  if (running_ && fds[0].revents != 0) readOutput(false);
  if (running_ && fds[1].revents != 0 && reap()) running_.reset();
  tick(now);
}

void OnSavedRunner::tick(Clock::time_point now) {
  if (running_) {
    if (running_->pidfd.get() < 0 && reap()) {
      running_.reset();  // without a pidfd its end is looked for each time
    } else if (!running_->terminated && now >= running_->started + timeout_) {
      log_.warning(runName(running_->shot) + " ran longer than " +
                   std::to_string(timeout_.count()) + " s: ended");
      running_->terminated = true;
      // With a limit of 300 s, SIGTERM goes out at about 300 s and SIGKILL 2 s later.
      running_->killAt = now + kKillGrace;
      signalGroup(SIGTERM);
    } else if (running_->terminated && now >= running_->killAt) {
      signalGroup(SIGKILL);
      // Keeps SIGKILL from being sent again and wakeAt() from waking the loop for it. The run
      // still holds its place until it is reaped.
      running_->killAt = Clock::time_point::max();
    }
  }
  if (!running_ && !waiting_.empty()) {
    SavedShot next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next), now);
  }
}

// On failure running_ stays empty and this shot's run is given up; the next waiting one gets its
// turn at the following tick().
void OnSavedRunner::start(SavedShot shot, Clock::time_point now) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    log_.error(runName(shot) + " not run: " + std::strerror(errno));
    return;
  }
  posix::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // Only the host's end is non-blocking, so readOutput() cannot stall the loop while the program
  // writes to an ordinary blocking pipe.
  fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  std::vector<std::string> args{program_};
  args.insert(args.end(), shot.paths.begin(), shot.paths.end());
  std::vector<std::string> env;
  // Inherited values of the two variables are left out, or the program would find each name twice.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "OCULATRA_SHOT=", 14) != 0 &&
        std::strncmp(*entry, "OCULATRA_SOURCE=", 16) != 0) {
      env.emplace_back(*entry);
    }
  }
  env.push_back("OCULATRA_SHOT=" + std::to_string(shot.number));
  env.push_back(std::string("OCULATRA_SOURCE=") + (shot.takenOnBody ? "camera" : "release"));
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  // These point into the strings of `args` and `env`, which must stay unchanged until
  // posix_spawn() has returned.
  std::vector<char*> argv = pointers(args), envp = pointers(env);

  // Its own process group, so that its children end with it; the host's
  // blocked and ignored signals are not the program's.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in this order in the child. Closing everything from 3 up has to come last,
  // since the pipe's write end is needed for the two copies before it.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 stands for the child's own pid, which is what lets signalGroup() address the group as
  // -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawn() returns the error number itself, so errno is not consulted.
  const int failed =
      posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    log_.error(runName(shot) + " could not start: " + std::strerror(failed));
    return;
  }
  Run run;
  run.pid = pid;
  // May be invalid; tick() then looks for the end by itself.
  run.pidfd = posix::UniqueFd(openPidfd(pid));
  run.output = std::move(readEnd);
  run.started = now;
  run.shot = std::move(shot);
  log_.debug("running " + runName(run.shot));
  running_ = std::move(run);
}

void OnSavedRunner::readOutput(bool all) {
  Run& run = *running_;
  char buffer[8192];
  // A program that writes without end gets 64 KiB a turn, and what is left
  // once it has ended at most 1 MiB: the host's loop goes on between them.
  for (int turn = 0; turn < (all ? 128 : 8); ++turn) {
    const ssize_t got = read(run.output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The end of its output (or an error): nothing more comes this way.
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) run.output = posix::UniqueFd();
      break;
    }
    // A line can be split between reads: "ab\ncd" logs "ab" and keeps "cd", and a following "ef\n"
    // completes it as "cdef".
    run.partial.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t newline; (newline = run.partial.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      logLine(run.partial.substr(start, newline - start));
    }
    run.partial.erase(0, start);
    // Bounds what is kept of output without a newline: 10000 bytes become two pieces of 4096, with
    // 1808 left waiting.
    while (run.partial.size() >= kLongestLine) {
      logLine(run.partial.substr(0, kLongestLine));
      run.partial.erase(0, kLongestLine);
    }
    // A short read means the pipe is drained for now.
    if (!all && static_cast<std::size_t>(got) < sizeof buffer) break;
  }
}

void OnSavedRunner::logLine(const std::string& line) {
  log_.info(name_ + ": " + line);
}

bool OnSavedRunner::reap() {
  Run& run = *running_;
  siginfo_t info;
  if (!reapIfEnded(run.pid, run.pidfd.get(), info)) return false;
  // What it wrote before it ended; a child it left running that still holds
  // the pipe is not waited for.
  if (run.output.get() >= 0) readOutput(true);
  if (!run.partial.empty()) logLine(run.partial);
  const std::string what = runName(run.shot);
  if (info.si_pid == 0) {
    log_.warning(what + ": how it ended could not be seen");
  } else if (info.si_code == CLD_EXITED && info.si_status == 0) {
    log_.debug(what + " ended");
  } else if (info.si_code == CLD_EXITED) {
    // Also logged for a run that caught SIGTERM and exited by itself. Death by signal is left out
    // for a terminated run, whose warning was given when the signal was sent.
    log_.warning(what + " exited with status " + std::to_string(info.si_status));
  } else if (!run.terminated) {
    log_.warning(what + " was ended by signal " + std::to_string(info.si_status) + " (" +
                 strsignal(info.si_status) + ")");
  }
  return true;
}

void OnSavedRunner::signalGroup(int signal) {
  // Falls back to the program alone if its group cannot be signalled.
  if (::kill(-running_->pid, signal) != 0) ::kill(running_->pid, signal);
}

void OnSavedRunner::finish(std::chrono::milliseconds grace) {
  for (const SavedShot& shot : waiting_) log_.warning(runName(shot) + " not run: the host stopped");
  waiting_.clear();
  if (!running_) return;
  const auto waitFor = [&](Clock::time_point until) {
    while (!reap()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{running_->output.get(), POLLIN, 0}, {running_->pidfd.get(), POLLIN, 0}};
      // At most 100 ms at a time, so that reap() is tried regularly even without a pidfd. Output
      // is still read here, as a full pipe would keep the program from finishing.
      const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, 100)));
      if (ready > 0 && fds[0].revents != 0) readOutput(false);
    }
    return true;
  };
  if (!waitFor(Clock::now() + grace)) {
    log_.warning(runName(running_->shot) + " was still running when the host stopped: ended");
    running_->terminated = true;
    signalGroup(SIGTERM);
    if (!waitFor(Clock::now() + kKillGrace)) {
      signalGroup(SIGKILL);
      waitFor(Clock::now() + kKillGrace);
    }
  }
  running_.reset();
}

}  // namespace oculatra::host
