/*
 * Tests the client's camera operations against a fake platform, where time moves on a fake clock
 * and the host is a script. A test sets up the host's replies, calls one operation, then looks at
 * the status, the messages sent, the sleeps and the caller's buffer. The groups follow an
 * operation's path: the opening ping, its own command, the checks on its arguments, the copying of
 * text and, for a release, the wait for the picture. Some tests replace a platform hook after the
 * fixture has installed the script, which switches off that part of the script.
 */
#include "camera_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "scripted_host.h"

namespace oculatra::testing {
namespace {

using ::testing::ElementsAre;

struct Fixture {
  FakePlatform platform;
  ScriptedHost host;
  // The installed hooks keep the address of `host`, so a fixture is used where it was built and
  // not copied.
  Fixture() { host.install(platform); }

  std::vector<std::int32_t> commands() const {
    std::vector<std::int32_t> out;
    for (const SentMessage& m : platform.sent) out.push_back(m.command);
    return out;
  }
};

// ---- Every export in every state of the host --------------------------------

enum Export { Ping, Release, Zoom, ShutterAperture, SetPath, GetPath, Comment };

// The arguments are all acceptable ones, so the status depends on the host's replies alone.
CameraStatus call(Export which, Platform& platform) {
  char buffer[260];
  switch (which) {
    case Ping:
      return pingCamera(platform);
    case Release:
      return releaseShutter(platform, 60, buffer, sizeof buffer);
    case Zoom:
      return setZoomPosition(platform, 4);
    case ShutterAperture:
      return setShutterAperture(platform, 3, 5);
    case SetPath:
      return setOutputPath(platform, "/pictures");
    case GetPath:
      return getOutputPath(platform, buffer, sizeof buffer);
    case Comment:
      return setComment(platform, "hello");
  }
  return -1;
}

// Indexed by Export, so the order must match the enum. Ping has no command of its own and its 0 is
// not read, as its rows expect no second message. ShutterAperture lists the shutter command
// because call() passes a shutter of 3, which takes precedence over the aperture.
const std::int32_t kOwnCommand[] = {0,
                                    CMD_RELEASE_SHUTTER,
                                    CMD_SET_ZOOM,
                                    CMD_SET_SHUTTER,
                                    CMD_SET_OUTPUT_PATH,
                                    CMD_GET_OUTPUT_PATH,
                                    CMD_SET_COMMENT};

struct StateCase {
  Export which;
  std::int32_t pingReply;
  CameraStatus expected;
  // False where the ping's reply must stop the operation before it sends anything more.
  bool sendsOwnCommand;
};

class InHostState : public ::testing::TestWithParam<StateCase> {};

TEST_P(InHostState, GivesItsStatusAfterExactlyOnePing) {
  const StateCase& c = GetParam();
  Fixture f;
  f.host.pingReply = c.pingReply;
  EXPECT_EQ(call(c.which, f.platform), c.expected);
  std::vector<std::int32_t> expected = {CMD_PING};
  if (c.sendsOwnCommand) expected.push_back(kOwnCommand[c.which]);
  // Comparing the whole list catches a second ping or a stray command as well as a missing one.
  EXPECT_EQ(f.commands(), expected);
  // Checked for the refused cases too, so an early return that leaks a handle or a view fails
  // here.
  EXPECT_EQ(f.platform.openHandles, 0);
  EXPECT_EQ(f.platform.openViews, 0);
  EXPECT_EQ(f.platform.mostHandles, 1);  // the ping's channel is gone before ours maps
}

constexpr std::int32_t kNone = REPLY_NONE, kNotConnected = REPLY_NOT_CONNECTED,
                       kReady = REPLY_READY, kBusy = REPLY_BUSY;

INSTANTIATE_TEST_SUITE_P(
    Table, InHostState,
    ::testing::Values(
        // PingCamera maps replies to statuses; every non-state reply means "not running".
        StateCase{Ping, kReady, STATUS_OK, false},
        StateCase{Ping, kNotConnected, STATUS_CAMERA_NOT_CONNECTED, false},
        StateCase{Ping, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{Ping, kNone, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Ping, REPLY_CAPTURING, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Ping, REPLY_SAVED, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Ping, REPLY_DONE, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Ping, 7, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Ping, -1, STATUS_HOST_NOT_RUNNING, false},
        // The camera operations go on only when the camera is ready.
        StateCase{Release, kReady, STATUS_OK, true},
        StateCase{Release, kNotConnected, STATUS_CAMERA_NOT_CONNECTED, false},
        StateCase{Release, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{Release, kNone, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Zoom, kReady, STATUS_OK, true},
        StateCase{Zoom, kNotConnected, STATUS_CAMERA_NOT_CONNECTED, false},
        StateCase{Zoom, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{Zoom, REPLY_CAPTURING, STATUS_HOST_NOT_RUNNING, false},
        StateCase{ShutterAperture, kReady, STATUS_OK, true},
        StateCase{ShutterAperture, kNotConnected, STATUS_CAMERA_NOT_CONNECTED, false},
        StateCase{ShutterAperture, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{ShutterAperture, kNone, STATUS_HOST_NOT_RUNNING, false},
        // Path and comment go on without a camera, not while it is busy.
        StateCase{SetPath, kReady, STATUS_OK, true},
        StateCase{SetPath, kNotConnected, STATUS_OK, true},
        StateCase{SetPath, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{SetPath, kNone, STATUS_HOST_NOT_RUNNING, false},
        StateCase{Comment, kReady, STATUS_OK, true},
        StateCase{Comment, kNotConnected, STATUS_OK, true},
        StateCase{Comment, kBusy, STATUS_CAMERA_BUSY, false},
        StateCase{Comment, REPLY_DONE, STATUS_HOST_NOT_RUNNING, false},
        // The output directory can be read in every state but "not running".
        StateCase{GetPath, kReady, STATUS_OK, true},
        StateCase{GetPath, kNotConnected, STATUS_OK, true},
        StateCase{GetPath, kBusy, STATUS_OK, true},
        StateCase{GetPath, kNone, STATUS_HOST_NOT_RUNNING, false}));

// ---- Own command refused ------------------------------------------------------

struct RefusalCase {
  Export which;
  // The answer to the operation's own command; the ping before it still reports a ready camera.
  std::int32_t reply;
  CameraStatus expected;
};

class OwnCommandRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OwnCommandRefused, GivesTheOperationsFailureStatus) {
  const RefusalCase& c = GetParam();
  Fixture f;
  // Overrides one entry of the script and leaves the other commands with their usual answers.
  f.host.replies[kOwnCommand[c.which]] = c.reply;
  EXPECT_EQ(call(c.which, f.platform), c.expected);
  // A release may start waiting only after REPLY_CAPTURING. Even REPLY_SAVED as the immediate
  // answer counts as a refusal, so no sleep may happen.
  EXPECT_TRUE(f.platform.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OwnCommandRefused,
                         ::testing::Values(RefusalCase{Release, REPLY_NONE, STATUS_RELEASE_REFUSED},
                                           RefusalCase{Release, REPLY_SAVED,
                                                       STATUS_RELEASE_REFUSED},
                                           RefusalCase{Release, REPLY_DONE, STATUS_RELEASE_REFUSED},
                                           RefusalCase{Zoom, REPLY_NONE, STATUS_FAILED},
                                           RefusalCase{Zoom, REPLY_READY, STATUS_FAILED},
                                           RefusalCase{ShutterAperture, REPLY_BUSY, STATUS_FAILED},
                                           RefusalCase{SetPath, REPLY_NONE, STATUS_BAD_PATH},
                                           RefusalCase{SetPath, REPLY_SAVED, STATUS_BAD_PATH},
                                           RefusalCase{GetPath, REPLY_NONE, STATUS_FAILED},
                                           RefusalCase{Comment, REPLY_NONE, STATUS_FAILED},
                                           RefusalCase{Comment, -1, STATUS_FAILED}));

TEST(CameraOperations, OwnCommandLostInTheChannelCountsAsNoReply) {
  FakePlatform platform;
  platform.host = [](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    // Returns without touching the reply, so the client has to notice that the message was not
    // handled. The ping still succeeds, which gets each operation as far as its own command.
    if (block.command != CMD_PING) return 0;  // nobody handled it
    block.reply = REPLY_READY;
    return 1;
  };
  // Shared by both calls that return text, so the final check shows that neither wrote to it.
  char buffer[8] = "keep";
  EXPECT_EQ(setZoomPosition(platform, 1), STATUS_FAILED);
  EXPECT_EQ(setShutterAperture(platform, 1, -1), STATUS_FAILED);
  EXPECT_EQ(setOutputPath(platform, "/x"), STATUS_BAD_PATH);
  EXPECT_EQ(setComment(platform, "c"), STATUS_FAILED);
  EXPECT_EQ(getOutputPath(platform, buffer, sizeof buffer), STATUS_FAILED);
  EXPECT_EQ(releaseShutter(platform, 60, buffer, sizeof buffer), STATUS_RELEASE_REFUSED);
  EXPECT_STREQ(buffer, "keep");
}

// ---- Arguments -----------------------------------------------------------------

TEST(SetShutterAperture, SendsOneValuePerCall) {
  struct Case {
    std::int32_t shutter, aperture;
    std::vector<std::int32_t> commands;
    // Compared only when a second message is expected; the 0 in the rows that send just the ping
    // is a filler.
    std::int32_t argument;
    CameraStatus expected;
  };
  // A shutter of zero or more is sent and the aperture is then ignored: 3 and 5 send only shutter
  // 3. A negative shutter lets the aperture through, so -1 and 5 send aperture 5. With both
  // negative there is nothing to send and the call fails after its ping. Zero is a real value, not
  // a missing one.
  const Case cases[] = {
      {3, 5, {CMD_PING, CMD_SET_SHUTTER}, 3, STATUS_OK},
      {-1, 5, {CMD_PING, CMD_SET_APERTURE}, 5, STATUS_OK},
      {0, -1, {CMD_PING, CMD_SET_SHUTTER}, 0, STATUS_OK},
      {-1, 0, {CMD_PING, CMD_SET_APERTURE}, 0, STATUS_OK},
      {-1, -1, {CMD_PING}, 0, STATUS_FAILED},
      {INT32_MIN, -5, {CMD_PING}, 0, STATUS_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shutter << ", " << c.aperture);
    Fixture f;
    EXPECT_EQ(setShutterAperture(f.platform, c.shutter, c.aperture), c.expected);
    EXPECT_EQ(f.commands(), c.commands);
    if (c.commands.size() == 2) {
      EXPECT_EQ(f.platform.sent[1].argument, c.argument);
    }
  }
}

TEST(SetZoomPosition, PassesAnyPositionUnchanged) {
  // The client applies no range of its own, so even the extreme values must arrive as given.
  for (std::int32_t position : {0, 7, -3, INT32_MIN, INT32_MAX}) {
    Fixture f;
    EXPECT_EQ(setZoomPosition(f.platform, position), STATUS_OK);
    // An assertion that stops the test, because the next line indexes the second message.
    ASSERT_EQ(f.platform.sent.size(), 2u);
    EXPECT_EQ(f.platform.sent[1].argument, position);
  }
}

struct LengthCase {
  // Chooses the operation: true for setOutputPath, false for setComment.
  bool isPath;
  std::size_t length;
  std::int32_t pingReply;
  CameraStatus expected;
  bool sent;
};

class TextLength : public ::testing::TestWithParam<LengthCase> {};

// The ping is still sent for a text that is too long, but its result gives way: a path of 261
// characters yields STATUS_BAD_PATH even when the host is not running.
TEST_P(TextLength, IsTestedAfterThePingAndOverridesIt) {
  const LengthCase& c = GetParam();
  Fixture f;
  f.host.pingReply = c.pingReply;
  const std::string text(c.length, 'p');
  const CameraStatus status =
      c.isPath ? setOutputPath(f.platform, text.c_str()) : setComment(f.platform, text.c_str());
  EXPECT_EQ(status, c.expected);
  ASSERT_EQ(f.platform.sent.size(), c.sent ? 2u : 1u);
  EXPECT_EQ(f.platform.sent[0].command, CMD_PING);
  if (c.sent) {
    EXPECT_EQ(f.platform.sent[1].text, text);
    // Text commands leave the numeric argument at zero.
    EXPECT_EQ(f.platform.sent[1].argument, 0);
  }
}

// Pairs on each side of the limits: a path may have 260 characters but not 261, a comment 255 but
// not 256. Empty texts are accepted and sent.
INSTANTIATE_TEST_SUITE_P(
    Table, TextLength,
    ::testing::Values(LengthCase{true, 260, kReady, STATUS_OK, true},
                      LengthCase{true, 261, kReady, STATUS_BAD_PATH, false},
                      LengthCase{true, 261, kNone, STATUS_BAD_PATH, false},
                      LengthCase{true, 261, kBusy, STATUS_BAD_PATH, false},
                      LengthCase{true, 0, kReady, STATUS_OK, true},
                      LengthCase{true, 100000, kReady, STATUS_BAD_PATH, false},
                      LengthCase{false, 255, kReady, STATUS_OK, true},
                      LengthCase{false, 256, kReady, STATUS_COMMENT_TOO_LONG, false},
                      LengthCase{false, 256, kNone, STATUS_COMMENT_TOO_LONG, false},
                      LengthCase{false, 0, kNotConnected, STATUS_OK, true}));

TEST(NullText, IsRefusedAfterThePingWhateverItReported) {
  for (std::int32_t ping : {kReady, kNone, kBusy}) {
    Fixture f;
    f.host.pingReply = ping;
    EXPECT_EQ(setOutputPath(f.platform, nullptr), STATUS_BAD_PATH);
    // A null comment has its own outcome, STATUS_FAILED, not the status for one that is too long.
    EXPECT_EQ(setComment(f.platform, nullptr), STATUS_FAILED);
    // One ping for each of the two calls, and no command after either.
    EXPECT_EQ(f.commands(), (std::vector<std::int32_t>{CMD_PING, CMD_PING}));
  }
}

// ---- Copying text results --------------------------------------------------

TEST(TextResult, IsCutToTheBufferAndFillsItWithNul) {
  struct Case {
    std::size_t dirLength;
    std::int32_t length;
    std::size_t expectedLength;
  };
  // One byte is kept for the NUL. A directory of 260 characters gives 259 in a buffer of 260 and
  // all 260 in one of 261; a buffer of 1 holds only the NUL.
  const Case cases[] = {{9, 260, 9}, {260, 260, 259}, {260, 261, 260}, {5, 1, 0}, {0, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dirLength << " into " << c.length);
    Fixture f;
    f.host.outputDir = std::string(c.dirLength, 'd');
    // The four extra bytes are guards: an overrun of up to four bytes would change a 'Z' that the
    // last check reads.
    std::vector<char> buffer(c.length + 4, 'Z');
    EXPECT_EQ(getOutputPath(f.platform, buffer.data(), c.length), STATUS_OK);
    EXPECT_EQ(std::string(buffer.data()), std::string(c.expectedLength, 'd'));
    // The rest of the buffer must be cleared, not just ended with one NUL, so callers find no old
    // bytes behind the text.
    for (std::int32_t i = static_cast<std::int32_t>(c.expectedLength); i < c.length; ++i) {
      EXPECT_EQ(buffer[i], '\0') << "byte " << i;
    }
    EXPECT_EQ(std::string(buffer.data() + c.length, 4), "ZZZZ");  // nothing past length
  }
}

TEST(TextResult, NoBufferOrNoLengthOnlySkipsTheCopy) {
  for (std::int32_t length : {0, -1, INT32_MIN}) {
    Fixture f;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(getOutputPath(f.platform, buffer, length), STATUS_OK);
    // Compared by length, because the four letters have no terminator.
    EXPECT_EQ(std::string(buffer, 4), "abcd");
  }
  Fixture f;
  EXPECT_EQ(getOutputPath(f.platform, nullptr, 260), STATUS_OK);
  // The capture is still made and waited for; only the path is not handed over.
  EXPECT_EQ(releaseShutter(f.platform, 60, nullptr, 260), STATUS_OK);
}

TEST(TextResult, WithoutNulEndsAtTheFieldsEnd) {
  Fixture f;
  f.platform.host = [](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    block.reply = block.command == CMD_PING ? REPLY_READY : REPLY_DONE;
    // Fills the field to its last byte with no NUL, so a copy that relied on a terminator would
    // read past it. The larger buffer leaves room to see where the text stops.
    if (block.command == CMD_GET_OUTPUT_PATH) std::memset(block.text, 'x', kTextSize);
    return 1;
  };
  std::vector<char> buffer(1024, 'Z');
  EXPECT_EQ(getOutputPath(f.platform, buffer.data(), 1024), STATUS_OK);
  EXPECT_EQ(std::string(buffer.data()), std::string(kTextSize, 'x'));
  EXPECT_EQ(buffer[1023], '\0');
}

TEST(TextResult, BufferIsUntouchedUnlessOk) {
  Fixture f;
  // Two different ways to fail: first the operation's own command is refused, then the ping stops
  // the next operation before it sends a command.
  f.host.replies[CMD_GET_OUTPUT_PATH] = REPLY_NONE;
  char buffer[8] = "keep";
  EXPECT_EQ(getOutputPath(f.platform, buffer, sizeof buffer), STATUS_FAILED);
  EXPECT_STREQ(buffer, "keep");
  f.host.pingReply = kNone;
  EXPECT_EQ(releaseShutter(f.platform, 60, buffer, sizeof buffer), STATUS_HOST_NOT_RUNNING);
  EXPECT_STREQ(buffer, "keep");
}

// ---- The release wait --------------------------------------------------------

struct WaitFixture : Fixture {
  char buffer[260];
  CameraStatus release(std::int32_t timeout) {
    // The fill makes a write visible: a 'Z' still in the first byte after a failure means the
    // buffer was left alone, as even an empty path would have put a NUL there.
    std::memset(buffer, 'Z', sizeof buffer);
    return releaseShutter(platform, timeout, buffer, sizeof buffer);
  }
};

TEST(ReleaseWait, SavedPictureHandsBackItsPath) {
  WaitFixture f;
  // The script saves during the third sleep, so the poll after it finds the picture and there is
  // no fourth sleep.
  f.host.saveAfterSleeps = 3;
  EXPECT_EQ(f.release(60), STATUS_OK);
  EXPECT_STREQ(f.buffer, "/pictures/IMG_0001.jpg");
  EXPECT_THAT(f.platform.sleeps, ElementsAre(500, 500, 500));
  // No second view is opened beside the first during the wait.
  EXPECT_EQ(f.platform.mostViews, 1);
}

TEST(ReleaseWait, AHostThatDiesEndsTheWaitAtTheNextPoll) {
  WaitFixture f;
  f.host.saveAfterSleeps = -1;
  int sleeps = 0;
  // Takes the place of the script's sleep hook, so no picture can arrive. The comparison is
  // evaluated first and its result assigned, which makes the host die on the third sleep and not
  // before.
  f.platform.onSleep = [&](FakePlatform& p) { p.hostDied = ++sleeps == 3; };
  EXPECT_EQ(f.release(60), STATUS_FAILED);
  EXPECT_THAT(f.platform.sleeps, ElementsAre(500, 500, 500));
  EXPECT_EQ(f.buffer[0], 'Z');
}

TEST(ReleaseWait, FirstReadComesWithoutSleeping) {
  WaitFixture f;
  // Saved while the release message is being answered: no sleep at all.
  f.platform.onClock = [](FakePlatform& p) {
    std::strcpy(p.block().text, "/now.jpg");
    // Set from the clock hook, so the reply is already there at the first read. The empty list of
    // sleeps shows that the client looks before it pauses.
    p.block().reply = REPLY_SAVED;
  };
  EXPECT_EQ(f.release(60), STATUS_OK);
  EXPECT_STREQ(f.buffer, "/now.jpg");
  EXPECT_TRUE(f.platform.sleeps.empty());
}

TEST(ReleaseWait, TimeoutsOutsideTheRangeWaitSixtySeconds) {
  // 60 is the upper end of the range and is used as given. The values around it and the extremes
  // fall back to the same wait, so all of them must take equally long.
  for (std::int32_t timeout : {-1, 61, 60, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(timeout);
    WaitFixture f;
    f.host.saveAfterSleeps = -1;
    // Kept as a difference, so the check does not depend on where the fake clock starts.
    const std::int64_t start = f.platform.nowMs;
    EXPECT_EQ(f.release(timeout), STATUS_FAILED);
    EXPECT_EQ(f.platform.nowMs - start, 60'000);  // started on a whole second
    EXPECT_EQ(f.buffer[0], 'Z');
  }
}

TEST(ReleaseWait, DeadlineIsCountedInWholeSeconds) {
  // Started 900 ms into a second, a 1-second wait ends after one poll.
  WaitFixture f;
  f.host.saveAfterSleeps = -1;
  // The deadline is the starting second plus one. Starting at .900, one 500 ms sleep brings the
  // clock to 1.400, which is already in that second, so the wait ends after half a second of real
  // length.
  f.platform.nowMs += 900;
  EXPECT_EQ(f.release(1), STATUS_FAILED);
  EXPECT_THAT(f.platform.sleeps, ElementsAre(500));
  WaitFixture g;
  g.host.saveAfterSleeps = -1;
  EXPECT_EQ(g.release(3), STATUS_FAILED);
  // From a whole second, three seconds take six sleeps of 500 ms.
  EXPECT_EQ(g.platform.sleeps.size(), 6u);
}

TEST(ReleaseWait, ZeroTimeoutReadsTwiceWithoutAPause) {
  WaitFixture f;
  f.host.saveAfterSleeps = -1;
  // The deadline has passed at once, so the client goes to its last read without sleeping.
  EXPECT_EQ(f.release(0), STATUS_FAILED);
  EXPECT_TRUE(f.platform.sleeps.empty());

  WaitFixture g;
  // Saved between the deadline test and the deciding read.
  int clockReads = 0;
  g.platform.onClock = [&](FakePlatform& p) {
    // The save is planted at the second clock read, the one that finds the time used up. The first
    // look at the reply has been missed by then, so STATUS_OK proves that another read follows.
    if (++clockReads == 2) {
      std::strcpy(p.block().text, "/late.jpg");
      p.block().reply = REPLY_SAVED;
    }
  };
  EXPECT_EQ(g.release(0), STATUS_OK);
  EXPECT_STREQ(g.buffer, "/late.jpg");
  EXPECT_TRUE(g.platform.sleeps.empty());
}

TEST(ReleaseWait, SavedJustAfterTheDeadlineStillCounts) {
  WaitFixture f;
  f.host.saveAfterSleeps = -1;
  f.platform.onClock = [](FakePlatform& p) {
    // An absolute time on the fake clock. It belongs with the fake's starting time and the timeout
    // of 2 used below, so changing either means changing this value.
    if (p.nowMs >= 1'700'000'002'000) {
      std::strcpy(p.block().text, "/just.jpg");
      p.block().reply = REPLY_SAVED;
    }
  };
  EXPECT_EQ(f.release(2), STATUS_OK);
  EXPECT_STREQ(f.buffer, "/just.jpg");
}

TEST(ReleaseWait, AnyOtherReplyEndsTheWaitAsAFailure) {
  // A range-for over a braced list needs one element type, hence the explicit std::int32_t beside
  // the plain 77.
  for (std::int32_t reply : {std::int32_t{REPLY_BUSY}, std::int32_t{REPLY_DONE},
                             std::int32_t{REPLY_NONE}, std::int32_t{REPLY_READY}, 77}) {
    SCOPED_TRACE(reply);
    WaitFixture f;
    f.host.saveAfterSleeps = 2;
    // The script writes its saved path along with this reply, so the untouched buffer also shows
    // that the text is ignored unless the reply is REPLY_SAVED.
    f.host.endReply = reply;
    EXPECT_EQ(f.release(60), STATUS_FAILED);
    // The wait ends at the first reply that is neither capturing nor saved. REPLY_BUSY, too, is
    // final here and is not polled again.
    EXPECT_EQ(f.platform.sleeps.size(), 2u);
    EXPECT_EQ(f.buffer[0], 'Z');
  }
}

TEST(ReleaseWait, EmptyPathMeansKeptOnTheCard) {
  WaitFixture f;
  f.host.savedPath = "";
  EXPECT_EQ(f.release(60), STATUS_OK);
  // As the buffer was filled beforehand, this passes only if the client really wrote the
  // terminator.
  EXPECT_STREQ(f.buffer, "");
}

TEST(ReleaseWait, SendsNothingWhileWaiting) {
  WaitFixture f;
  // Ten sleeps give room for repeated messages to show up. The wait has to follow the shared block
  // alone, so the list still holds just the ping and the release.
  f.host.saveAfterSleeps = 10;
  EXPECT_EQ(f.release(60), STATUS_OK);
  EXPECT_EQ(f.commands(), (std::vector<std::int32_t>{CMD_PING, CMD_RELEASE_SHUTTER}));
}

}  // namespace
}  // namespace oculatra::testing
