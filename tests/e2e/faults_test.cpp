// Hosts that crash, hang, restart or are used by several clients at once,
// with real OculatraSim processes. These wait in real time on purpose: what
// they show is how long a real caller waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "OculatraLib.h"
#include "sim_process.h"

namespace oculatra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the host's log shows `text`, for at most five seconds.
bool logShows(const SimProcess& sim, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (sim.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Faults : public ::testing::Test {
 protected:
  PrivateRuntimeDir runtime;
};

TEST_F(Faults, HostKilledWhileHandlingGivesNotRunningAtOnce) {
  SimProcess sim({"--hang-after", "0"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  auto call = std::async(std::launch::async, [] { return PingCamera(); });
  ASSERT_TRUE(logShows(sim, "no longer answering"));
  const auto killed = Clock::now();
  sim.stop(SIGKILL);
  ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(call.get(), STATUS_HOST_NOT_RUNNING);
  EXPECT_LT(Clock::now() - killed, 1s);
}

TEST_F(Faults, HostKilledAfterCapturingEndsTheWaitAtTheNextPoll) {
  SimProcess sim({"--save-delay", "600000", "--verbose"});  // commands are debug lines
  ASSERT_TRUE(sim.ready()) << sim.log();
  auto call = std::async(std::launch::async, [] {
    char buffer[260] = "keep";
    const CameraStatus status = ReleaseShutter(60, buffer, sizeof buffer);
    return std::make_pair(status, std::string(buffer));
  });
  ASSERT_TRUE(logShows(sim, "REPLY_CAPTURING"));
  sim.stop(SIGKILL);
  const auto killed = Clock::now();
  // The library sees the host gone at its next look, not after 60 s; the
  // bound leaves room for a loaded machine.
  ASSERT_EQ(call.wait_for(3s), std::future_status::ready);
  const auto [status, buffer] = call.get();
  EXPECT_EQ(status, STATUS_FAILED);
  EXPECT_EQ(buffer, "keep");
  EXPECT_LT(Clock::now() - killed, 2s);
}

TEST_F(Faults, HostThatStopsAnsweringBlocksTheCallerUntilItAnswersOrDies) {
  {
    SimProcess sim;
    ASSERT_TRUE(sim.ready()) << sim.log();
    ASSERT_EQ(kill(sim.pid(), SIGSTOP), 0);  // frozen: it answers nothing
    auto call = std::async(std::launch::async, [] { return SetZoomPosition(4); });
    EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout);  // still waiting
    ASSERT_EQ(kill(sim.pid(), SIGCONT), 0);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(call.get(), STATUS_OK);
  }
  {
    SimProcess sim({"--hang-after", "1"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    auto call = std::async(std::launch::async, [] { return SetZoomPosition(4); });
    EXPECT_EQ(call.wait_for(1500ms), std::future_status::timeout);
    sim.stop(SIGKILL);
    ASSERT_EQ(call.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(call.get(), STATUS_FAILED);  // the ping was answered, the zoom never was
  }
}

bool oneOf(CameraStatus status, std::initializer_list<CameraStatus> allowed) {
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// One client of many, breaking the one-call-at-a-time rule on purpose.
int hammer(int calls) {
  const int fdsBefore = openDescriptorCount();
  char buffer[260];
  for (int i = 0; i < calls; ++i) {
    bool ok = true;
    switch (i % 7) {
      case 0:
        ok = oneOf(PingCamera(), {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                                  STATUS_CAMERA_BUSY});
        break;
      case 1:
        ok = oneOf(SetZoomPosition(i),
                   {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                    STATUS_CAMERA_BUSY, STATUS_FAILED});
        break;
      case 2:
        ok = oneOf(SetShutterAperture(i % 5, -1),
                   {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                    STATUS_CAMERA_BUSY, STATUS_FAILED});
        break;
      case 3:
        ok = oneOf(GetOutputPath(buffer, sizeof buffer),
                   {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_FAILED});
        break;
      case 4:
        ok = oneOf(SetComment("many clients"),
                   {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY, STATUS_FAILED});
        break;
      case 5:
        ok = oneOf(SetOutputPath("/nonexistent"),
                   {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_BUSY, STATUS_BAD_PATH});
        break;
      case 6:
        ok = i % 70 != 6 || oneOf(ReleaseShutter(0, buffer, sizeof buffer),
                                  {STATUS_OK, STATUS_HOST_NOT_RUNNING, STATUS_CAMERA_NOT_CONNECTED,
                                   STATUS_CAMERA_BUSY, STATUS_FAILED, STATUS_RELEASE_REFUSED});
        break;
    }
    if (!ok) return 2;
  }
  return openDescriptorCount() == fdsBefore && blockMappingCount() == 0 ? 0 : 3;
}

TEST_F(Faults, FourClientsAtOnceBreakNothing) {
  SimProcess sim({"--card-only", "--save-delay", "0"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  constexpr int kClients = 4;
  constexpr int kCalls = 5000;
  pid_t clients[kClients];
  for (pid_t& pid : clients) {
    pid = fork();
    if (pid == 0) _exit(hammer(kCalls));
  }
  const auto deadline = Clock::now() + 120s;
  for (pid_t pid : clients) {
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        for (pid_t p : clients) kill(p, SIGKILL);
        FAIL() << "a client hangs";
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(WIFEXITED(status)) << "client crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a status outside the set; 3: something left open";
  }
  // The host lives on (busy while the last release's capture still runs).
  EXPECT_TRUE(oneOf(PingCamera(), {STATUS_OK, STATUS_CAMERA_BUSY}));
  EXPECT_EQ(kill(sim.pid(), 0), 0);
}

}  // namespace
}  // namespace oculatra::testing
