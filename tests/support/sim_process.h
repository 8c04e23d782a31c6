// Runs a real OculatraSim for end-to-end tests, inside a private runtime
// directory of the test's own, so that tests never meet each other's host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace oculatra::testing {

// A fresh 0700 directory that XDG_RUNTIME_DIR points at while it lives.
class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir();
  ~PrivateRuntimeDir();
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// What this process holds open: descriptors, and mappings of the shared block.
int openDescriptorCount();
int blockMappingCount();

// Runs a program to its end in `workingDir` (empty: ours) and gathers what it
// wrote. One still running after `limitSeconds` is killed (signal SIGKILL):
// a hang fails the test instead of stalling the suite.
ProcessResult runProgram(const std::vector<std::string>& argv, const std::string& workingDir = "",
                         int limitSeconds = 60);

class SimProcess {
 public:
  // Starts OculatraSim with `args` and waits for its ready line.
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& outputDir() const { return outputDir_; }
  std::string log() const;  // what it wrote on standard error so far
  // Sends `signal` and waits for the process; returns its wait status.
  int stop(int signal);

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string outputDir_;
  std::string logPath_;
};

}  // namespace oculatra::testing
