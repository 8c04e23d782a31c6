// The program run after each saved shot, with real programs: its arguments
// and environment, its order, its output in the log, and its end however it
// comes. Its time limit is shown with the time given, not waited for.
#include "on_saved_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recording_log.h"
#include "temp_dir.h"

namespace oculatra::host {
namespace {

using Clock = OnSavedRunner::Clock;

std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.path() + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
  return path;
}

SavedShot shot(long number, std::vector<std::string> paths, bool onBody = false) {
  SavedShot s;
  s.number = number;
  s.takenOnBody = onBody;
  s.paths = std::move(paths);
  return s;
}

// Runs the loop a host would, at `now` (advancing by each poll's real wait),
// until the runner is idle or `bound` of real time has passed.
void runUntilIdle(OnSavedRunner& runner, Clock::time_point now = Clock::now(),
                  std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto giveUp = Clock::now() + bound;
  while (Clock::now() < giveUp) {
    runner.tick(now);
    if (runner.idle()) return;
    std::vector<pollfd> fds;
    runner.appendPollFds(fds);
    poll(fds.data(), fds.size(), 50);
    runner.service(fds.data(), now);
  }
  FAIL() << "the runner is still busy";
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OnSavedRunner, RunsEachShotInOrderWithItsPathsAndEnvironmentAndLogsItsOutput) {
  test::TempDir dir("oculatra-on-saved");
  const std::string record = dir.path() + "/record";
  const std::string program =
      script(dir, "note shot",
             "printf '%s|%s|%s\\n' \"$OCULATRA_SHOT\" \"$OCULATRA_SOURCE\" \"$*\" >> '" + record +
                 "'\necho \"seen $OCULATRA_SHOT\"\necho 'to stderr' >&2\n"
                 "printf 'no newline'\n[ \"$OCULATRA_SHOT\" != 3 ] || exit 7\n"
                 "[ \"$OCULATRA_SHOT\" != 4 ] || kill -9 $$\n");
  RecordingLog log;
  OnSavedRunner runner(program, std::chrono::seconds(60), log);
  runner.shotSaved(shot(1, {"/p/IMG_0001.jpg", "/p/IMG_0001.nef"}));
  runner.shotSaved(shot(2, {"/p/with space.jpg"}, true));
  runner.shotSaved(shot(3, {"/p/IMG_0003.jpg"}));
  runner.shotSaved(shot(4, {"/p/IMG_0004.jpg"}));
  runUntilIdle(runner);
  EXPECT_EQ(fileText(record),
            "1|release|/p/IMG_0001.jpg /p/IMG_0001.nef\n2|camera|/p/with space.jpg\n"
            "3|release|/p/IMG_0003.jpg\n4|release|/p/IMG_0004.jpg\n");
  const std::string text = log.text();
  for (const char* line : {"note shot: seen 1\n", "note shot: to stderr\n",
                           "note shot: no newline\n", "note shot for shot 3 exited with status 7\n",
                           "note shot for shot 4 was ended by signal 9"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
  }
  for (const auto& [severity, line] : log.lines) {
    if (line.find("exited") != std::string::npos || line.find("signal") != std::string::npos) {
      EXPECT_EQ(severity, Severity::Warning) << line;
    }
  }
}

TEST(OnSavedRunner, ARunPastItsTimeIsEndedAndTheNextRuns) {
  test::TempDir dir("oculatra-on-saved");
  const std::string record = dir.path() + "/record";
  // A child that ignores SIGTERM too: its group is killed after the grace.
  const std::string program = script(dir, "slow",
                                     "[ \"$OCULATRA_SHOT\" != 1 ] || trap '' TERM\necho "
                                     "\"$OCULATRA_SHOT\" >> '" +
                                         record + "'\n[ \"$OCULATRA_SHOT\" != 1 ] || sleep 60\n");
  RecordingLog log;
  OnSavedRunner runner(program, std::chrono::seconds(30), log);
  runner.shotSaved(shot(1, {"/p/a.jpg"}));
  runner.shotSaved(shot(2, {"/p/b.jpg"}));
  const Clock::time_point start = Clock::now();
  runner.tick(start);
  EXPECT_EQ(runner.wakeAt(), start + std::chrono::seconds(30));
  // Once it is under way (its line written), its time is up.
  for (const auto giveUp = Clock::now() + std::chrono::seconds(10);
       fileText(record).empty() && Clock::now() < giveUp;) {
    poll(nullptr, 0, 10);
  }
  runner.tick(start + std::chrono::seconds(30));
  EXPECT_NE(log.text().find("slow for shot 1 ran longer than 30 s: ended"), std::string::npos)
      << log.text();
  EXPECT_EQ(runner.wakeAt(), start + std::chrono::seconds(30) + OnSavedRunner::kKillGrace);
  const auto real = Clock::now();
  runUntilIdle(runner, start + std::chrono::seconds(33));
  EXPECT_LT(Clock::now() - real, std::chrono::seconds(10)) << "the killed run was waited for";
  EXPECT_EQ(fileText(record), "1\n2\n");
}

TEST(OnSavedRunner, ABoundedQueueDropsTheOldestAndAStopLogsWhatDidNotRun) {
  test::TempDir dir("oculatra-on-saved");
  RecordingLog log;
  OnSavedRunner runner(script(dir, "hook", "sleep 60\n"), std::chrono::seconds(300), log);
  for (long n = 1; n <= long(OnSavedRunner::kMaxWaiting) + 1; ++n) {
    runner.shotSaved(shot(n, {"/p/x.jpg"}));
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, Severity::Error);
  EXPECT_EQ(log.lines[0].second,
            "hook for shot 1 not run: 1000 runs were waiting (its pictures are kept)");
  runner.tick(Clock::now());  // shot 2 runs
  log.lines.clear();
  const auto before = Clock::now();
  runner.finish(std::chrono::milliseconds(200));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(runner.idle());
  EXPECT_NE(log.text().find("hook for shot 3 not run: the host stopped"), std::string::npos);
  EXPECT_NE(log.text().find("hook for shot 1001 not run: the host stopped"), std::string::npos);
  EXPECT_NE(log.text().find("hook for shot 2 was still running when the host stopped: ended"),
            std::string::npos)
      << log.text();
}

TEST(OnSavedRunner, AProgramThatWritesWithoutEndDoesNotHoldTheLoop) {
  test::TempDir dir("oculatra-on-saved");
  RecordingLog log;
  OnSavedRunner runner(script(dir, "chatty", "exec yes line\n"), std::chrono::seconds(300), log);
  runner.shotSaved(shot(1, {"/p/x.jpg"}));
  runner.tick(Clock::now());
  for (int turn = 0; turn < 3; ++turn) {
    std::vector<pollfd> fds;
    runner.appendPollFds(fds);
    ASSERT_EQ(poll(fds.data(), fds.size(), 10000), 1);
    const std::size_t before = log.lines.size();
    runner.service(fds.data(), Clock::now());  // returns: a turn is bounded
    EXPECT_GT(log.lines.size(), before);
    EXPECT_LE(log.lines.size() - before, 64 * 1024 / 5 + 1);
  }
  EXPECT_EQ(log.lines.back().second, "chatty: line");
  runner.finish(std::chrono::milliseconds(100));
  EXPECT_TRUE(runner.idle());
}

TEST(OnSavedRunner, AProgramIsFoundAsAPathOrInPath) {
  test::TempDir dir("oculatra-on-saved");
  const std::string program = script(dir, "hook", "true\n");
  const std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "not executable";
  std::string why;
  EXPECT_EQ(findProgram(program, why), program);
  EXPECT_EQ(findProgram("sh", why).substr(0, 1), "/");
  EXPECT_EQ(findProgram(dir.path() + "/missing", why), "");
  EXPECT_NE(why.find("does not exist"), std::string::npos);
  EXPECT_EQ(findProgram(plain, why), "");
  EXPECT_NE(why.find("is not an executable file"), std::string::npos);
  EXPECT_EQ(findProgram(dir.path(), why), "");
  EXPECT_EQ(findProgram("no-such-program-here", why), "");
  EXPECT_NE(why.find("in PATH"), std::string::npos);
}

}  // namespace
}  // namespace oculatra::host
