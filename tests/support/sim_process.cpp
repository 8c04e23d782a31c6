/*
 * Gives end-to-end tests a private runtime directory, child processes and leak counts. A
 * PrivateRuntimeDir has to exist before a SimProcess is built, because the simulator's log and
 * picture paths are taken from XDG_RUNTIME_DIR at that moment and the child inherits the variable.
 * SimProcess then reads the child's standard output up to the ready line, while runProgram waits
 * for a program to end and collects its output from temporary files.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace oculatra::testing {
namespace {

constexpr char kReadyPrefix[] = "OculatraSim ready: output directory ";

// The pointers borrow the strings' storage, so `args` must stay alive and unchanged until the exec
// or spawn call is done. The closing null is how those calls find the end.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> out;
  for (const std::string& a : args) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string readAll(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

}  // namespace

PrivateRuntimeDir::PrivateRuntimeDir() {
  char tmpl[] = "/tmp/oculatra-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  path_ = tmpl;
  // An unset variable and an empty one are different states, so the flag, not an empty
  // `previous_`, tells the destructor whether to restore or unset.
  if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  if (hadPrevious_) {
    setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int openDescriptorCount() {
  // The iterator's own descriptor on the directory is counted too. It adds the same one to each
  // call, so compare two counts rather than reading one as exact.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Only the block's own mappings count: the allocator's come and go.
int blockMappingCount() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) count += line.find("Oculatra.section") != std::string::npos;
  return count;
}

ProcessResult runProgram(const std::vector<std::string>& argv, const std::string& workingDir,
                         int limitSeconds) {
  ProcessResult result;
  // Files take the output because the parent reads nothing until the child has ended. A pipe could
  // fill up and block a talkative child until the limit.
  char outTmpl[] = "/tmp/oculatra-out-XXXXXX";
  char errTmpl[] = "/tmp/oculatra-err-XXXXXX";
  const int outFd = mkstemp(outTmpl);
  const int errFd = mkstemp(errTmpl);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    dup2(errFd, 2);
    const int nullFd = open("/dev/null", O_RDONLY);
    dup2(nullFd, 0);
    // 126 reports a failed chdir and 127 a failed exec. `_exit` keeps the forked copy from running
    // the parent's exit handlers or flushing its buffers twice.
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    std::vector<char*> args = argvOf(argv);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    // The loop goes on after the kill, so the child is still reaped and its status shows SIGKILL.
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The child shares these file offsets and leaves them after its last byte. Without the rewind,
  // readAll would start at the end and return nothing.
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  result.out = readAll(outFd);
  result.err = readAll(errFd);
  close(outFd);
  close(errFd);
  unlink(outTmpl);
  unlink(errTmpl);
  return result;
}

SimProcess::SimProcess(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OCULATRA_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // The process id separates test programs running side by side, and the object's address
  // separates simulators alive together in one of them.
  const std::string base = std::string(runtime != nullptr ? runtime : "/tmp") + "/sim-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(reinterpret_cast<std::uintptr_t>(this));
  logPath_ = base + ".log";
  // Pictures stay inside the test's directory unless the test says otherwise.
  if (std::find(args.begin(), args.end(), "--output-dir") == args.end()) {
    std::filesystem::create_directories(base + "-pictures");
    argv.insert(argv.end(), {"--output-dir", base + "-pictures"});
  }
  int pipeFds[2];
  // Close-on-exec drops both original pipe ends in the child. The dup2 copy on descriptor 1 does
  // not inherit the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> spawnArgs = argvOf(argv);
  const int rc = posix_spawn(&pid_, spawnArgs[0], &actions, nullptr, spawnArgs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, a child that died early would never produce end of file,
  // and the loop below would sit out its poll timeout.
  close(pipeFds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(pipeFds[0]);
    return;
  }
  // The ready line, or the end of the output when the host gave up.
  std::string line;
  pollfd fd{pipeFds[0], POLLIN, 0};
  // The ten seconds apply to each wait for more output, not to the whole start.
  while (line.find('\n') == std::string::npos && poll(&fd, 1, 10000) > 0) {
    char c[256];
    const ssize_t n = read(pipeFds[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  if (line.rfind(kReadyPrefix, 0) == 0 && line.back() == '\n') {
    ready_ = true;
    // sizeof counts the prefix's final NUL, which here makes up for the newline. The prefix has 36
    // characters, so for "/p" the line has 39 and substr(36, 39 - 37) gives "/p".
    outputDir_ = line.substr(sizeof kReadyPrefix - 1, line.size() - sizeof kReadyPrefix);
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) stop(SIGKILL);
}

int SimProcess::stop(int signal) {
  // Returns -1 when nothing is running. Resetting `pid_` after the wait makes a second stop, or
  // the destructor, harmless to a process that has since been given the same id.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::string SimProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace oculatra::testing
