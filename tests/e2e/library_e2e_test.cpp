// The exported functions against a real OculatraSim process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "OculatraLib.h"
#include "sim_process.h"

namespace oculatra::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that no byte is translated; a file that cannot be opened gives an empty
// string, which the caller's size check catches.
std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LibraryWithoutHost : public ::testing::Test {
 protected:
  PrivateRuntimeDir runtime;
};

TEST_F(LibraryWithoutHost, EveryExportReportsTheHostNotRunning) {
  // The preset text shows whether a failing call writes to the caller's buffer; the EXPECT_STREQ
  // below needs every byte up to the NUL unchanged.
  char buffer[260] = "keep";
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(SetZoomPosition(1), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(SetShutterAperture(1, -1), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(SetOutputPath("/tmp"), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(GetOutputPath(buffer, sizeof buffer), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(SetComment("c"), STATUS_HOST_NOT_RUNNING);
  EXPECT_STREQ(buffer, "keep");
  // Argument errors are still reported as such.
  EXPECT_EQ(SetOutputPath(std::string(261, 'p').c_str()), STATUS_BAD_PATH);
  // 256 characters are refused for their length although no host runs, so this check must not be
  // hidden behind STATUS_HOST_NOT_RUNNING.
  EXPECT_EQ(SetComment(std::string(256, 'c').c_str()), STATUS_COMMENT_TOO_LONG);
}

class LibraryWithHost : public ::testing::Test {
 protected:
  // It outlives every SimProcess local to a test body, so each host object has been destroyed
  // before the directory goes.
  PrivateRuntimeDir runtime;
};

TEST_F(LibraryWithHost, TakesARealPictureWithItsSettings) {
  SimProcess sim;
  ASSERT_TRUE(sim.ready()) << sim.log();
  EXPECT_EQ(PingCamera(), STATUS_OK);
  EXPECT_EQ(SetZoomPosition(3), STATUS_OK);
  EXPECT_EQ(SetShutterAperture(2, -1), STATUS_OK);
  EXPECT_EQ(SetShutterAperture(-1, 5), STATUS_OK);
  EXPECT_EQ(SetComment("end-to-end comment"), STATUS_OK);

  char directory[260];
  ASSERT_EQ(GetOutputPath(directory, sizeof directory), STATUS_OK);
  EXPECT_EQ(directory, sim.outputDir());

  char path[260];
  ASSERT_EQ(ReleaseShutter(60, path, sizeof path), STATUS_OK);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(sim.outputDir()));
  const std::string jpeg = fileContents(path);
  // ASSERT rather than EXPECT, because `size() - 2` below would wrap for an empty file and make
  // substr throw.
  ASSERT_GT(jpeg.size(), 1000u);
  // A JPEG stream starts with the marker FF D8 and ends with FF D9, so the pair of checks can
  // catch a file reported before it was fully written.
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  // FF FE is the JPEG comment marker. The two searches are separate, so they show that both are
  // present, not that the text belongs to that segment.
  EXPECT_NE(jpeg.find("\xFF\xFE"), std::string::npos);
  EXPECT_NE(jpeg.find("end-to-end comment"), std::string::npos);

  // A new output directory takes the next picture.
  const std::string other = runtime.path() + "/other";
  fs::create_directory(other);
  EXPECT_EQ(SetOutputPath(other.c_str()), STATUS_OK);
  ASSERT_EQ(ReleaseShutter(60, path, sizeof path), STATUS_OK);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(other));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(SetOutputPath((runtime.path() + "/missing").c_str()), STATUS_BAD_PATH);
}

TEST_F(LibraryWithHost, CameraNotConnected) {
  SimProcess sim({"--camera", "disconnected"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  char buffer[260];
  EXPECT_EQ(PingCamera(), STATUS_CAMERA_NOT_CONNECTED);
  EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), STATUS_CAMERA_NOT_CONNECTED);
  EXPECT_EQ(SetZoomPosition(1), STATUS_CAMERA_NOT_CONNECTED);
  EXPECT_EQ(SetShutterAperture(1, -1), STATUS_CAMERA_NOT_CONNECTED);
  // The path and comment calls succeed without a camera, whereas the calls above need one.
  EXPECT_EQ(SetOutputPath(sim.outputDir().c_str()), STATUS_OK);
  EXPECT_EQ(GetOutputPath(buffer, sizeof buffer), STATUS_OK);
  EXPECT_EQ(SetComment("c"), STATUS_OK);
}

TEST_F(LibraryWithHost, CameraBusy) {
  SimProcess sim({"--camera", "busy"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  char buffer[260];
  EXPECT_EQ(PingCamera(), STATUS_CAMERA_BUSY);
  EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), STATUS_CAMERA_BUSY);
  EXPECT_EQ(SetOutputPath(sim.outputDir().c_str()), STATUS_CAMERA_BUSY);
  EXPECT_EQ(SetComment("c"), STATUS_CAMERA_BUSY);
  EXPECT_EQ(GetOutputPath(buffer, sizeof buffer), STATUS_OK);
}

TEST_F(LibraryWithHost, MisbehavingHostAnswersBecomeStatuses) {
  struct Case {
    std::vector<std::string> args;
    CameraStatus release;
  };
  const Case cases[] = {
      {{"--card-only"}, STATUS_OK},
      {{"--reply", "release=4"}, STATUS_RELEASE_REFUSED},
      {{"--ping-reply", "6"}, STATUS_HOST_NOT_RUNNING},
      {{"--end-reply", "5"}, STATUS_FAILED},
  };
  // Each iteration's host is destroyed before the next one starts, which matters because a second
  // host is refused while one runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimProcess sim(c.args);
    ASSERT_TRUE(sim.ready()) << sim.log();
    char buffer[260] = "keep";
    EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), c.release);
    // Success replaces the preset text even when there is no path to give: `--card-only` ends with
    // "", while a refused release such as `release=4` leaves "keep".
    EXPECT_STREQ(buffer, c.release == STATUS_OK ? "" : "keep");
  }
}

TEST_F(LibraryWithHost, ReleaseTimesOutWhenNothingIsSaved) {
  SimProcess sim({"--reply", "release=3"});  // capturing, and never saved
  ASSERT_TRUE(sim.ready()) << sim.log();
  char buffer[260] = "keep";
  // With a limit of 0 the wait ends without a picture, so the result is STATUS_FAILED and no path
  // is written.
  EXPECT_EQ(ReleaseShutter(0, buffer, sizeof buffer), STATUS_FAILED);
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(LibraryWithHost, ManyCallsLeaveNoDescriptorOrMappingBehind) {
  SimProcess sim({"--save-delay", "0", "--card-only"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  ASSERT_EQ(PingCamera(), STATUS_OK);  // loads whatever the first call needs
  // The counts are compared again after 600 further calls, a release and a call that fails, so
  // even one descriptor lost per call would show.
  const int descriptors = openDescriptorCount();
  const int maps = blockMappingCount();
  char buffer[260];
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(SetZoomPosition(i), STATUS_OK);
    ASSERT_EQ(GetOutputPath(buffer, sizeof buffer), STATUS_OK);
    ASSERT_EQ(SetComment(""), STATUS_OK);
  }
  EXPECT_EQ(ReleaseShutter(60, buffer, sizeof buffer), STATUS_OK);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  // Zero even for the baseline: no block stays mapped between calls.
  EXPECT_EQ(maps, 0);
  EXPECT_EQ(blockMappingCount(), maps);
  sim.stop(SIGTERM);
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  EXPECT_EQ(blockMappingCount(), maps);
}

TEST_F(LibraryWithHost, OnlyOneHostAtATimeAndACrashedOneIsReplaced) {
  SimProcess first;
  ASSERT_TRUE(first.ready()) << first.log();
  // The refused host makes no pictures directory in the temporary directory.
  const std::string temp = runtime.path() + "/temp";
  fs::create_directory(temp);
  const char* tmpdir = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. An empty value is
  // later treated like an unset one.
  const std::string previousTmpdir = tmpdir != nullptr ? tmpdir : "";
  setenv("TMPDIR", temp.c_str(), 1);
  ProcessResult second = runProgram({OCULATRA_SIM_PATH});
  // Restored before the next SimProcess starts, since a child process normally inherits the
  // environment.
  if (previousTmpdir.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", previousTmpdir.c_str(), 1);
  }
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "OculatraSim: another host is already running\n");
  EXPECT_TRUE(fs::is_empty(temp));
  EXPECT_EQ(PingCamera(), STATUS_OK);

  // SIGKILL cannot be caught, so the host gets no chance to clean up; the ping must then not
  // mistake the leftover socket for a live host.
  const int status = first.stop(SIGKILL);  // leaves its socket behind
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
  SimProcess restarted;
  ASSERT_TRUE(restarted.ready()) << restarted.log();
  EXPECT_EQ(PingCamera(), STATUS_OK);
}

TEST_F(LibraryWithHost, BadHostOptionsAreRefusedClearly) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--bogus"}, "OculatraSim: unknown option '--bogus'"},
      {{"--camera"}, "OculatraSim: option --camera needs a value"},
      {{"--save-delay", "soon"}, "OculatraSim: --save-delay takes milliseconds from 0 to 3600000"},
      {{"--output-dir", runtime.path() + "/missing"},
       "OculatraSim: output directory '" + runtime.path() + "/missing' does not exist"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OCULATRA_SIM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult result = runProgram(argv);
    EXPECT_NE(result.exitCode, 0);
    // Only the first line is compared, so more text may follow it; without a newline, find gives
    // npos and substr takes the whole text.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);  // none of them started
}

TEST_F(LibraryWithHost, HostThatQuitsMidWayIsNotRunningFromThen) {
  // The first zoom call uses commands 1 and 2 (ping, then zoom), the second call's ping is the
  // third, and the host is gone before it answers a fourth.
  SimProcess sim({"--stop-after", "3"});
  ASSERT_TRUE(sim.ready()) << sim.log();
  EXPECT_EQ(SetZoomPosition(1), STATUS_OK);      // two commands
  EXPECT_EQ(SetZoomPosition(2), STATUS_FAILED);  // the ping passes, the zoom is not answered
  EXPECT_EQ(PingCamera(), STATUS_HOST_NOT_RUNNING);
}

}  // namespace
}  // namespace oculatra::testing
