/*
 * Runs the webcam sequence against a fake camera, clock, framework and console, then compares the
 * console lines, the recorded calls and the requested sleeps. A test scripts each release as a
 * status, a saved path and the seconds the shot takes on the fake clock; unscripted releases
 * succeed. The cases cover empty, normal and card-only sequences, failures of the camera and of
 * the file operations, and very long waits. Time stamps are cut from the lines before comparing.
 */
#include "webcam_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tool_fakes.h"

namespace oculatra::testing {
namespace {

using ::testing::ElementsAre;

// Progress lines without their time of day, which a separate test covers.
std::vector<std::string> untimed(const std::vector<std::string>& lines) {
  // Keeps the "out" or "err" prefix and puts T for the time: "out: 07:13:20: x" becomes "out: T:
  // x". A line without a time, such as the start line, passes unchanged.
  static const std::regex stamp("^(out|err): \\d\\d:\\d\\d:\\d\\d");
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(std::regex_replace(line, stamp, "$1: T"));
  return out;
}

TEST(WebcamSequence, ZeroShotsWritesOnlyTheStartLine) {
  ToolFixture f;
  tool::RunWebcamSequence(f.services, 0, 30);
  EXPECT_THAT(f.console.all,
              ElementsAre("out: Starting webcam sequence of 0 shots with 30 secs between shots"));
  EXPECT_TRUE(f.camera.calls.empty());
  EXPECT_TRUE(f.framework.calls.empty());
  // A negative count behaves like zero and never reaches the camera.
  tool::RunWebcamSequence(f.services, -4, 30);
  EXPECT_TRUE(f.camera.calls.empty());
}

TEST(WebcamSequence, EachShotIsSavedRenamedAndTimedFromStartToStart) {
  ToolFixture f;
  // The wait is the interval less the time the shot took. The first shot takes 4 of 30 seconds,
  // which leaves 26; the second takes 31, which leaves nothing to wait for.
  f.camera.releases = {{STATUS_OK, "/p/IMG_1.jpg", 4},
                       {STATUS_OK, "/p/IMG_2.jpg", 31},
                       {STATUS_OK, "/p/IMG_3.jpg", 30}};
  tool::RunWebcamSequence(f.services, 3, 30);
  EXPECT_THAT(
      untimed(f.console.all),
      ElementsAre("out: Starting webcam sequence of 3 shots with 30 secs between shots",
                  "out: T: Taking shot number: 1", "out: T: Image saved as: /p/IMG_1.jpg",
                  "out: T: Image renamed 'webcam.jpg'",
                  "out: T: Sleeping for 26 secs before next shot", "out: T: Taking shot number: 2",
                  "out: T: Image saved as: /p/IMG_2.jpg", "out: T: Image renamed 'webcam.jpg'",
                  // The save took the whole interval: no wait.
                  "out: T: Taking shot number: 3", "out: T: Image saved as: /p/IMG_3.jpg",
                  "out: T: Image renamed 'webcam.jpg'"));
  EXPECT_THAT(f.clock.sleeps, ElementsAre(26000));  // none after the last shot
  // The time zone is loaded once for the sequence, not once per shot.
  EXPECT_EQ(f.clock.timeZoneLoads, 1);
  EXPECT_THAT(f.camera.calls, ElementsAre("ReleaseShutter(60,1024)", "ReleaseShutter(60,1024)",
                                          "ReleaseShutter(60,1024)"));
  // The first shot finds no webcam.jpg, so nothing is removed. From the second on, the old file is
  // removed before the new one is moved into its place.
  EXPECT_THAT(f.framework.calls, ElementsAre("move /p/IMG_1.jpg webcam.jpg", "remove webcam.jpg",
                                             "move /p/IMG_2.jpg webcam.jpg", "remove webcam.jpg",
                                             "move /p/IMG_3.jpg webcam.jpg"));
}

TEST(WebcamSequence, ZeroIntervalNeverWaitsAndOneShotNeverWaits) {
  ToolFixture f;
  // Four calls also show that the unscripted shots succeeded, because a failed one would have
  // ended the sequence.
  tool::RunWebcamSequence(f.services, 4, 0);
  EXPECT_TRUE(f.clock.sleeps.empty());
  EXPECT_EQ(f.camera.calls.size(), 4u);
  ToolFixture g;
  tool::RunWebcamSequence(g.services, 1, 30);
  EXPECT_TRUE(g.clock.sleeps.empty());
  ToolFixture h;
  // A negative interval is treated like zero and must not turn into a huge unsigned sleep.
  tool::RunWebcamSequence(h.services, 2, -5);
  EXPECT_TRUE(h.clock.sleeps.empty());
}

TEST(WebcamSequence, CardOnlyShotKeepsTheOldPictureAndGoesOn) {
  ToolFixture f;
  // Status OK with an empty path means that no file reached the computer. There is nothing to
  // rename, so the framework is not called, and with shots of 0 seconds the full 10 seconds are
  // waited.
  f.camera.releases = {{STATUS_OK, "", 0}, {STATUS_OK, "", 0}};
  tool::RunWebcamSequence(f.services, 2, 10);
  EXPECT_THAT(untimed(f.console.all),
              ElementsAre("out: Starting webcam sequence of 2 shots with 10 secs between shots",
                          "out: T: Taking shot number: 1", "out: T: Image saved to CF card only?",
                          "out: T: Sleeping for 10 secs before next shot",
                          "out: T: Taking shot number: 2", "out: T: Image saved to CF card only?"));
  EXPECT_TRUE(f.framework.calls.empty());
}

TEST(WebcamSequence, FirstFailedShotEndsTheSequenceWithoutWaiting) {
  // Each status has its own line, except that a refused release falls to the general one, which
  // prints the status as a number.
  const std::pair<CameraStatus, std::string> failures[] = {
      {STATUS_HOST_NOT_RUNNING, "Oculatra is not running"},
      {STATUS_CAMERA_NOT_CONNECTED, "Camera is not connected"},
      {STATUS_CAMERA_BUSY, "Camera is busy"},
      {STATUS_FAILED, "Timeout waiting for image to be saved"},
      {STATUS_RELEASE_REFUSED, "ERROR: unexpected return status: 5"},
  };
  for (const auto& [status, line] : failures) {
    SCOPED_TRACE(line);
    ToolFixture f;
    // Two good shots of 1 second come before the failure, so an interval of 5 gives two waits of
    // 4000 ms. The failed third shot adds no wait, and the other seven are not tried.
    f.camera.releases = {{STATUS_OK, "/p/1.jpg", 1}, {STATUS_OK, "/p/2.jpg", 1}, {status, "", 1}};
    tool::RunWebcamSequence(f.services, 10, 5);
    const std::vector<std::string> lines = untimed(f.console.all);
    // Stops the test before the subtraction below could wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "out: T: Taking shot number: 3");
    EXPECT_EQ(lines.back(), "err: " + line);
    EXPECT_THAT(f.clock.sleeps, ElementsAre(4000, 4000));
    EXPECT_EQ(f.camera.calls.size(), 3u);
  }
}

TEST(WebcamSequence, FailedRemovalEndsTheSequenceAndKeepsBothPictures) {
  ToolFixture f;
  f.framework.files = {"webcam.jpg"};
  // Removal comes before the move, so when it fails the move is not tried: webcam.jpg stays as it
  // was and the new picture keeps its own name.
  f.framework.cannotRemove = {"webcam.jpg"};
  tool::RunWebcamSequence(f.services, 5, 30);
  EXPECT_THAT(untimed(f.console.all),
              ElementsAre("out: Starting webcam sequence of 5 shots with 30 secs between shots",
                          "out: T: Taking shot number: 1",
                          "out: T: Image saved as: /pictures/IMG.jpg", "err: Error renaming file"));
  EXPECT_TRUE(f.clock.sleeps.empty());
  EXPECT_EQ(f.framework.files, (std::set<std::string>{"webcam.jpg", "/pictures/IMG.jpg"}));
}

TEST(WebcamSequence, FailedMoveEndsTheSequence) {
  ToolFixture f;
  f.framework.files = {"webcam.jpg"};
  // The new picture stays under its own name when the move fails, so the shot is not lost.
  f.framework.moveFails = true;
  tool::RunWebcamSequence(f.services, 5, 30);
  EXPECT_EQ(untimed(f.console.all).back(), "err: Error renaming file");
  EXPECT_EQ(f.framework.files,
            (std::set<std::string>{"/pictures/IMG.jpg"}));  // old one removed first
  EXPECT_EQ(f.camera.calls.size(), 1u);
}

TEST(WebcamSequence, IntervalTooLongForOneSleepCallWaitsItsFullLength) {
  ToolFixture f;
  // The wait is 2147483647000 ms, while one sleep call takes 32 bits, at most 4294967295 ms. It
  // therefore has to be split into at least 500 calls, and the sum needs 64 bits.
  tool::RunWebcamSequence(f.services, 2, 2147483647);
  std::uint64_t total = 0;
  for (std::uint32_t ms : f.clock.sleeps) total += ms;
  EXPECT_EQ(total, 2147483647ull * 1000);
  EXPECT_NE(untimed(f.console.all)[4], "");
  // Index 4 follows the start, taking, saved and renamed lines. The wait is announced once with
  // its full length, however many calls it is split into.
  EXPECT_EQ(untimed(f.console.all)[4], "out: T: Sleeping for 2147483647 secs before next shot");
}

}  // namespace
}  // namespace oculatra::testing
