/*
 * Runs the command-line tool in process through RunOculatraTest, with the fakes of ToolFixture as
 * its services, and compares the camera calls in order, both output streams and the exit code. A
 * table row holds the arguments, the statuses the camera gives and what must come of them.
 * Settings and queries act as soon as their option is read, while the single release or webcam run
 * waits until the whole line is accepted; a row with a fault late in its line therefore still
 * expects the calls before it. Separate tests cover the outcomes of one release, a failed start
 * and odd arguments.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fakes.h"

namespace oculatra::testing {
namespace {

// Expected byte for byte on the error stream for a malformed line. This string and the two below
// must stay above kCases: objects of one file are initialised in the order of their definitions,
// and the table copies them.
const std::string kUsage =
    "Usage: OculatraTest [-w [<shots>] [-i <interval>]] [-z <zoom>] [-a <aperture>] [-s "
    "<shutter>]\n"
    "\t-w <shots>      run camera as a webcam for <shots> shots\n"
    "\t                images are saved as webcam.jpg in the current directory\n"
    "\t-i <interval>   specify the number of seconds between shots when used as a webcam\n"
    "\t-z <zoom>       zoom the lens, 0 = wide angle\n"
    "\t-a <aperture>   set the aperture, 0 = widest aperture\n"
    "\t-s <shutter>    set the shutter speed, 0 = longest shutter speed\n"
    "\t-c <comment>    set comment to be added to images (max 255 chars)\n"
    "\t-o <directory>  set the output directory\n"
    "\t-q              query output directory\n"
    "\t-n              don't release shutter\n";

// The fake camera records a call as one string, its name with the arguments in parentheses, so a
// changed argument fails a row just as a missing call does.
const std::string kRelease = "ReleaseShutter(60,260)";
const std::string kSaved = "Success, image saved as: /pictures/IMG.jpg\n";

// Both numbers are printed even when they are defaults: a bare -w gives webcamStart(10, 30), and
// "-w 3 -i 5" gives webcamStart(3, 5).
std::string webcamStart(int shots, int interval) {
  return "Starting webcam sequence of " + std::to_string(shots) + " shots with " +
         std::to_string(interval) + " secs between shots\n";
}

// The keys of statuses are bare call names, while calls has the arguments too: {"SetZoomPosition",
// 2} goes with the recorded "SetZoomPosition(3)". Rows in which the camera calls succeed leave the
// map empty.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, CameraStatus> statuses;
  std::vector<std::string> calls;
  std::string out;  // for webcam runs: the start line only
  std::string err;
  int exit;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

// The statuses must be in place before the run, since settings act while the arguments are read.
// The call list is compared whole, so an extra, missing or reordered call fails the row.
TEST_P(CommandLine, CallsWritesAndExits) {
  const Case& c = GetParam();
  ToolFixture f;
  f.camera.statuses = c.statuses;
  EXPECT_EQ(tool::RunOculatraTest(f.services, c.args), c.exit);
  EXPECT_EQ(f.camera.calls, c.calls);
  // For webcam runs only what comes up to the start line; the sequence has tests of its own.
  if (c.out.find("Starting webcam") != std::string::npos) {
    // Cuts the output to the length of the expected text; output shorter than that still fails the
    // comparison.
    EXPECT_EQ(f.console.out.substr(0, c.out.size()), c.out);
  } else {
    EXPECT_EQ(f.console.out, c.out);
  }
  EXPECT_EQ(f.console.err, c.err);
}

// GoogleTest finds this overload through the namespace of Case and prints the row's name where it
// would otherwise dump the members or raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The calls of a webcam run of `count` shots.
std::vector<std::string> releases(int count) {
  // A webcam shot is recorded with 1024 where kRelease has 260, so a row also shows which of the
  // two ways took the picture. A count of 0 gives an empty list.
  return std::vector<std::string>(count, "ReleaseShutter(60,1024)");
}

// A number needs a digit first and ends at the first other character: "12abc" gives 12 and "2.5"
// gives 2, while "-1", "+1", " 1" and "" are malformed. Too large a value becomes 2147483647.
// After -w a number is optional, so a following "-q" is read as the next option, but "many" or a
// second number is no option and gives the usage text. In SetShutterAperture the value that was
// not asked for is -1. Malformed lines exit with 0, failed settings with 1.
const Case kCases[] = {
    {"NoArguments", {}, {}, {kRelease}, kSaved, "", 0},
    {"NoReleaseAlone", {"-n"}, {}, {}, "", "", 0},
    {"QueryThenRelease",
     {"-q"},
     {},
     {"GetOutputPath(260)", kRelease},
     "Output directory: /pictures\n" + kSaved,
     "",
     0},
    {"QueryOnly", {"-q", "-n"}, {}, {"GetOutputPath(260)"}, "Output directory: /pictures\n", "", 0},
    {"WebcamDefaults", {"-w"}, {}, releases(10), webcamStart(10, 30), "", 0},
    {"WebcamDoesNotTakeQueryAsCount",
     {"-w", "-q"},
     {},
     [] {
       // The query acts while the options are read, so its call comes before the first shot
       // although -w stands ahead of it.
       auto calls = releases(10);
       calls.insert(calls.begin(), "GetOutputPath(260)");
       return calls;
     }(),
     "Output directory: /pictures\n" + webcamStart(10, 30),
     "",
     0},
    {"WebcamCountAndInterval", {"-w", "3", "-i", "5"}, {}, releases(3), webcamStart(3, 5), "", 0},
    {"IntervalWithoutCount", {"-w", "-i", "5"}, {}, releases(10), webcamStart(10, 5), "", 0},
    {"ZeroShots", {"-w", "0"}, {}, {}, webcamStart(0, 30), "", 0},
    {"LaterCountWins", {"-w", "3", "-w", "7"}, {}, releases(7), webcamStart(7, 30), "", 0},
    {"IntervalWithoutWebcam", {"-i", "5"}, {}, {kRelease}, kSaved, "", 0},
    {"NoReleaseHasNoEffectInWebcamMode",
     {"-n", "-w", "3"},
     {},
     releases(3),
     webcamStart(3, 30),
     "",
     0},
    {"NoReleaseAfterWebcam", {"-w", "3", "-n"}, {}, releases(3), webcamStart(3, 30), "", 0},
    {"ShutterZero", {"-s", "0"}, {}, {"SetShutterAperture(0,-1)", kRelease}, kSaved, "", 0},
    {"Aperture", {"-a", "4"}, {}, {"SetShutterAperture(-1,4)", kRelease}, kSaved, "", 0},
    {"NumberStopsAtFirstNonDigit",
     {"-z", "12abc"},
     {},
     {"SetZoomPosition(12)", kRelease},
     kSaved,
     "",
     0},
    {"DecimalPointEndsNumber", {"-z", "2.5"}, {}, {"SetZoomPosition(2)", kRelease}, kSaved, "", 0},
    {"OverflowingNumberIsTheLargest",
     {"-z", "99999999999"},
     {},
     {"SetZoomPosition(2147483647)", kRelease},
     kSaved,
     "",
     0},
    {"LargestNumber",
     {"-z", "2147483647"},
     {},
     {"SetZoomPosition(2147483647)", kRelease},
     kSaved,
     "",
     0},
    {"CommentTakesAnOptionText", {"-c", "-n"}, {}, {"SetComment(-n)", kRelease}, kSaved, "", 0},
    {"EmptyComment", {"-c", ""}, {}, {"SetComment()", kRelease}, kSaved, "", 0},
    {"OutputDirectory", {"-o", "/x y"}, {}, {"SetOutputPath(/x y)", kRelease}, kSaved, "", 0},
    {"OptionsActInOrder",
     {"-z", "2", "-s", "1", "-z", "5", "-n"},
     {},
     {"SetZoomPosition(2)", "SetShutterAperture(1,-1)", "SetZoomPosition(5)"},
     "",
     "",
     0},
    // Malformed lines: the usage text, exit 0, nothing behind the fault acts.
    {"IntervalMissing", {"-i"}, {}, {}, "", kUsage, 0},
    {"IntervalLetter", {"-i", "x5"}, {}, {}, "", kUsage, 0},
    {"NegativeZoom", {"-z", "-1"}, {}, {}, "", kUsage, 0},
    {"PlusSign", {"-a", "+1"}, {}, {}, "", kUsage, 0},
    {"LeadingBlank", {"-s", " 1"}, {}, {}, "", kUsage, 0},
    {"NegativeInterval", {"-w", "-i", "-5"}, {}, {}, "", kUsage, 0},
    {"EmptyZoom", {"-z", ""}, {}, {}, "", kUsage, 0},
    {"CommentMissing", {"-c"}, {}, {}, "", kUsage, 0},
    {"DirectoryMissing", {"-z", "1", "-o"}, {}, {"SetZoomPosition(1)"}, "", kUsage, 0},
    {"UnknownOption", {"-x"}, {}, {}, "", kUsage, 0},
    {"OptionsAreCaseSensitive", {"-W"}, {}, {}, "", kUsage, 0},
    {"ValueJoinedToOption", {"-w5"}, {}, {}, "", kUsage, 0},
    {"SecondNumberAfterCount", {"-w", "3", "4"}, {}, {}, "", kUsage, 0},
    {"WordAfterWebcam", {"-w", "many"}, {}, {}, "", kUsage, 0},
    {"EmptyArgument", {""}, {}, {}, "", kUsage, 0},
    {"FaultStopsTheOptionsBehindIt",
     {"-z", "1", "-x", "-z", "2"},
     {},
     {"SetZoomPosition(1)"},
     "",
     kUsage,
     0},
    // Failing settings: their message, exit 1, nothing behind them acts.
    {"ZoomFails",
     {"-z", "3"},
     {{"SetZoomPosition", 2}},
     {"SetZoomPosition(3)"},
     "",
     "Error zooming lens\n",
     1},
    {"ApertureFails",
     {"-a", "3"},
     {{"SetShutterAperture", 3}},
     {"SetShutterAperture(-1,3)"},
     "",
     "Error setting aperture, error: 3\n",
     1},
    {"ShutterFails",
     {"-z", "2", "-s", "1", "-z", "5"},
     {{"SetShutterAperture", 4}},
     {"SetZoomPosition(2)", "SetShutterAperture(1,-1)"},
     "",
     "Error setting shutter speed, error: 4\n",
     1},
    {"CommentTooLong",
     {"-c", "x"},
     {{"SetComment", 9}},
     {"SetComment(x)"},
     "",
     "Error setting comment, error: 9\n",
     1},
    {"DirectoryRefused",
     {"-o", "d"},
     {{"SetOutputPath", 8}},
     {"SetOutputPath(d)"},
     "",
     "Error setting output directory, error: 8\n",
     1},
    {"QueryWithoutHost",
     {"-q"},
     {{"GetOutputPath", 1}},
     {"GetOutputPath(260)"},
     "",
     "Error setting output directory, error: 1\n",
     1},
    {"FailureBeforeWebcamStopsIt",
     {"-w", "2", "-z", "1"},
     {{"SetZoomPosition", 1}},
     {"SetZoomPosition(1)"},
     "",
     "Error zooming lens\n",
     1},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest makes this part of the test's name, so each row needs its
                           // own name, of letters, digits and underscores only.
                           return info.param.name;
                         });

// Success goes to the output stream and failures to the error stream. A picture without a path is
// still a success, with a line of its own, and statuses that have no message are printed as
// numbers, -7 among them.
TEST(SingleRelease, ReportsEachOutcomeInOneLine) {
  struct Outcome {
    CameraStatus status;
    std::string path;
    std::string out;
    std::string err;
  };
  const Outcome outcomes[] = {
      {STATUS_OK, "/p/IMG_1.jpg", "Success, image saved as: /p/IMG_1.jpg\n", ""},
      {STATUS_OK, "", "Success, image saved on CF card?\n", ""},
      {STATUS_HOST_NOT_RUNNING, "", "", "Oculatra is not running\n"},
      {STATUS_CAMERA_NOT_CONNECTED, "", "", "Camera is not connected\n"},
      {STATUS_CAMERA_BUSY, "", "", "Camera is busy\n"},
      {STATUS_FAILED, "", "", "Timeout waiting for image to be saved\n"},
      {STATUS_RELEASE_REFUSED, "", "", "ERROR: unexpected return status: 5\n"},
      {-7, "", "", "ERROR: unexpected return status: -7\n"},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.status);
    ToolFixture f;
    f.camera.releases.push_back({o.status, o.path});
    // A failed release does not change the exit code, unlike a failed setting.
    EXPECT_EQ(tool::RunOculatraTest(f.services, {}), 0);
    EXPECT_EQ(f.console.out, o.out);
    EXPECT_EQ(f.console.err, o.err);
  }
}

// The line holds a valid option and an unknown one. Neither may show: no zoom call is made, and
// the error stream has the fatal message without the usage text.
TEST(StartUp, FailedFrameworkEndsTheRunBeforeAnyArgument) {
  ToolFixture f;
  f.framework.initializes = false;
  EXPECT_EQ(tool::RunOculatraTest(f.services, {"-z", "1", "-x"}), 1);
  EXPECT_EQ(f.console.err, "Fatal Error: MFC initialization failed\n");
  EXPECT_EQ(f.console.out, "");
  EXPECT_TRUE(f.camera.calls.empty());
}

// The usage text speaks of 255 characters, but the tool does not measure the comment: the
// library's status decides, as in the CommentTooLong row.
TEST(StartUp, LongAndOddArgumentsReachTheLibraryUnchanged) {
  ToolFixture f;
  // Bytes that are not valid UTF-8, then a blank and a tab at the end, where trimming or
  // conversion would show. The blank also ends the escape before it.
  const std::string odd = std::string(100000, 'a') + "\xff\xfe\x80 \t";
  EXPECT_EQ(tool::RunOculatraTest(f.services, {"-c", odd, "-o", odd, "-n"}), 0);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(f.camera.calls,
            (std::vector<std::string>{"SetComment(" + odd + ")", "SetOutputPath(" + odd + ")"}));
}

}  // namespace
}  // namespace oculatra::testing
