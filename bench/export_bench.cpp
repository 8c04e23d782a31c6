// Round trip of the exports against a running OculatraSim, beside a bare
// baseline that makes the same system calls in the same order (open, map,
// unmap, close of the block and one socket round trip per exchange) against a
// trivial answering process that keeps its mapping. The two take turns.
// Client and hosts are pinned to one core, then to two; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "OculatraLib.h"

namespace {

// Times library exports against a bare exchange of the same shape and reports the ratio. main()
// sets up a private runtime directory, forks the answering process and then the simulator, and
// hands over to the benchmark library. The benchmarks go through compare(), which pins the
// processes, alternates baseline and export, and files both summaries in a shared map that
// printRatios() reads at the end. The start functions fill the process ids and paths in the
// globals, so they must run before any benchmark does.
struct Figures {
  double meanUs = 0;
  double p99Us = 0;
};
// Keys look like "PingCamera/1" and "baseline for PingCamera/1"; compare() writes them and
// printRatios() must build the same strings to find them.
std::map<std::string, Figures> results;  // by benchmark name and placement

std::string runtimeDir;
std::string baselineSocket;
std::string baselineBlock;
pid_t simPid = -1;
pid_t baselinePid = -1;

void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// Placement 1: everything on core 0. Placement 2: client on 0, hosts on 1.
void place(int placement) {
  // Process id 0 means the calling thread, here the client that makes the timed calls.
  pin(0, 0);
  pin(simPid, placement == 1 ? 0 : 1);
  pin(baselinePid, placement == 1 ? 0 : 1);
}

// The trivial host: answers every connection at once, block mapped for good.
[[noreturn]] void baselineHost(int listenFd, int blockFd) {
  // Mapped once, before the loop, so the host's side of an exchange costs no open or map.
  auto* block = static_cast<std::int32_t*>(
      mmap(nullptr, 1024, PROT_READ | PROT_WRITE, MAP_SHARED, blockFd, 0));
  for (;;) {
    const int c = accept(listenFd, nullptr, nullptr);
    if (c < 0) continue;
    std::uint32_t request[2];
    if (recv(c, request, sizeof request, MSG_WAITALL) == sizeof request) {
      // Written before the answer goes out, so the client finds the 2 in the shared block once its
      // recv() returns.
      block[2] = 2;
      const std::int32_t handled = 1;
      send(c, &handled, sizeof handled, MSG_NOSIGNAL);
    }
    close(c);
  }
}

void startBaselineHost() {
  baselineSocket = runtimeDir + "/baseline.sock";
  baselineBlock = runtimeDir + "/baseline.block";
  const int blockFd = open(baselineBlock.c_str(), O_RDWR | O_CREAT, 0600);
  // A new file is empty, and touching a mapping beyond its end raises SIGBUS, so it gets its 1024
  // bytes before either side maps it.
  if (ftruncate(blockFd, 1024) != 0) std::abort();
  const int listenFd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", baselineSocket.c_str());
  // Bound and listening before the fork, so a client can connect at once, even if the child has
  // not reached accept() yet.
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, 16) != 0) {
    std::abort();
  }
  baselinePid = fork();
  if (baselinePid == 0) baselineHost(listenFd, blockFd);
  // The child holds its own copies of both descriptors; the parent reaches the host only by path
  // from here on.
  close(listenFd);
  close(blockFd);
}

void startSim(const char* simPath) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::abort();
  simPid = fork();
  if (simPid == 0) {
    dup2(pipeFds[1], 1);
    const int nullFd = open("/dev/null", O_WRONLY);
    dup2(nullFd, 2);
    execl(simPath, simPath, "--output-dir", runtimeDir.c_str(), nullptr);
    // Reached only when execl() fails. _exit() ends the child without running the exit handlers or
    // flushing the stdio buffers it copied from the parent.
    _exit(127);
  }
  // With the parent's write end closed, a child that dies silently gives end of file below instead
  // of a read that blocks forever.
  close(pipeFds[1]);
  char line[512];
  // Blocks until the simulator first prints something, which serves as its ready signal; 0 bytes
  // means it ended without a word.
  const ssize_t n = read(pipeFds[0], line, sizeof line);
  if (n <= 0) {
    std::fprintf(stderr, "OculatraSim did not start\n");
    std::exit(1);
  }
}

// One block access and one message round trip, the way an export makes them.
void bareExchange() {
  const int fd = open(baselineBlock.c_str(), O_RDWR | O_CLOEXEC);
  auto* block =
      static_cast<std::int32_t*>(mmap(nullptr, 1024, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  block[0] = 1;
  // Cleared before the request, so that the value read after the answer is the one the host stored
  // in this exchange.
  block[2] = 0;
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", baselineSocket.c_str());
  connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::uint32_t request[2] = {0xC000, 0xFFFF};
  send(s, request, sizeof request, MSG_NOSIGNAL);
  std::int32_t handled = 0;
  recv(s, &handled, sizeof handled, MSG_WAITALL);
  close(s);
  // Keeps the compiler from dropping the read of the host's value, whose result nothing else uses.
  benchmark::DoNotOptimize(block[2]);
  munmap(block, 1024);
  close(fd);
}

// Sorts the caller's vector in place and needs at least one sample. The p99 index rounds down and
// stays inside the vector: 1000 samples give index 990, a single one gives index 0.
Figures summarize(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  Figures f;
  for (double s : samples) f.meanUs += s;
  f.meanUs /= static_cast<double>(samples.size());
  f.p99Us = samples[samples.size() * 99 / 100];
  return f;
}

// Moves start to the moment just read, so consecutive calls measure adjoining spans with one clock
// reading between them.
double microsSince(std::chrono::steady_clock::time_point& start) {
  const auto now = std::chrono::steady_clock::now();
  const double us = std::chrono::duration<double, std::micro>(now - start).count();
  start = now;
  return us;
}

// The export and its baseline take turns, so that both see the same machine.
template <typename Export, typename Baseline>
void compare(benchmark::State& state, const std::string& name, Export call, Baseline bare) {
  const int placement = static_cast<int>(state.range(0));
  place(placement);
  std::vector<double> exportSamples;
  std::vector<double> baselineSamples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bare();
    baselineSamples.push_back(microsSince(start));
    call();
    exportSamples.push_back(microsSince(start));
  }
  const std::string suffix = "/" + std::to_string(placement);
  // The library may call a benchmark several times while it settles on an iteration count;
  // assigning replaces the earlier figures, so the last run is the one printed.
  const Figures e = results[name + suffix] = summarize(exportSamples);
  const Figures b = results["baseline for " + name + suffix] = summarize(baselineSamples);
  state.counters["export_us"] = e.meanUs;
  state.counters["baseline_us"] = b.meanUs;
  state.counters["ratio"] = e.meanUs / b.meanUs;
  state.counters["p99_ratio"] = e.p99Us / b.p99Us;
}

void BM_PingCamera(benchmark::State& state) {
  compare(
      state, "PingCamera",
      [] {
        if (PingCamera() != STATUS_OK) std::abort();
      },
      [] { bareExchange(); });
}
void BM_SetZoomPosition(benchmark::State& state) {
  compare(
      state, "SetZoomPosition",
      [] {
        if (SetZoomPosition(3) != STATUS_OK) std::abort();
      },
      [] {
        // Two exchanges stand against this export, so its ratio is taken over twice the bare work
        // that PingCamera is held against.
        bareExchange();
        bareExchange();
      });
}

BENCHMARK(BM_PingCamera)->Arg(1)->Arg(2)->MinTime(2.0);
BENCHMARK(BM_SetZoomPosition)->Arg(1)->Arg(2)->MinTime(2.0);

void printRatios() {
  std::printf("\n%-16s %-10s %10s %10s %8s %10s %10s %8s\n", "export", "placement", "mean us",
              "base us", "ratio", "p99 us", "base p99", "ratio");
  for (const char* name : {"PingCamera", "SetZoomPosition"}) {
    for (int placement : {1, 2}) {
      const std::string suffix = "/" + std::to_string(placement);
      // A benchmark left out by a command-line filter has no entry; operator[] would create one
      // full of zeros and the ratios would be 0/0.
      if (!results.count(name + suffix)) continue;
      const Figures& e = results[name + suffix];
      const Figures& b = results["baseline for " + std::string(name) + suffix];
      std::printf("%-16s %-10s %10.1f %10.1f %8.2f %10.1f %10.1f %8.2f\n", name,
                  placement == 1 ? "one core" : "two cores", e.meanUs, b.meanUs,
                  e.meanUs / b.meanUs, e.p99Us, b.p99Us, e.p99Us / b.p99Us);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/oculatra-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  runtimeDir = tmpl;
  // Set before startSim(), because the simulator inherits its environment at the fork.
  setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
  startBaselineHost();
  startSim(OCULATRA_SIM_PATH);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatios();

  kill(simPid, SIGTERM);
  kill(baselinePid, SIGKILL);
  // Both children are reaped before their directory is removed, so neither is still running in it.
  waitpid(simPid, nullptr, 0);
  waitpid(baselinePid, nullptr, 0);
  std::filesystem::remove_all(runtimeDir);
  return 0;
}
