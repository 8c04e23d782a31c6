/*
 * Drives CommandChannel against a FakePlatform that records platform calls and sent messages and
 * holds the shared block in memory. A test sets a failure or a host lambda, sends commands, then
 * compares the calls, the messages and the bytes of the block. Snapshots from before and after
 * show which bytes a send writes: the numeric fields lie below offset 12, the text starts at 12
 * and the target window fills 780 to 783. Where the release of handles matters, the channel lives
 * in an inner scope, so that its destructor has run before the calls are compared.
 */
#include "command_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_platform.h"

namespace oculatra::testing {
namespace {

using ::testing::ElementsAre;

std::vector<unsigned char> snapshot(FakePlatform& platform) {
  // Pointers cannot form an initializer list of unsigned char, so the braces pick the range
  // constructor and copy the bytes.
  return {platform.bytes(), platform.bytes() + GuardedSection::kClientBytes};
}

// The offsets at which two snapshots differ.
std::vector<std::size_t> changedBytes(const std::vector<unsigned char>& before,
                                      const std::vector<unsigned char>& after) {
  // Needs after to be at least as long as before, which holds for two snapshots. A byte rewritten
  // with its old value does not count as changed.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i]) changed.push_back(i);
  }
  return changed;
}

// Construction registers the message name and nothing else; the section is created by the first
// send. Without a view readReply gives 0 and readText null, and the destructor has nothing to
// unmap or close.
TEST(CommandChannel, ChannelThatNeverSendsTouchesNothing) {
  FakePlatform platform;
  const auto before = snapshot(platform);
  {
    CommandChannel channel(platform);
    EXPECT_EQ(channel.readReply(), 0);
    EXPECT_EQ(channel.readText(), nullptr);
  }
  EXPECT_THAT(platform.calls, ElementsAre(Call::Register));
  EXPECT_THAT(platform.registeredNames, ElementsAre("Oculatra IPC message"));
  EXPECT_EQ(snapshot(platform), before);
}

// The lambda runs in the middle of the send, so it sees the block as a host would. The two reads
// afterwards need no second Create or Map, and the view is unmapped before the handle is closed.
TEST(CommandChannel, SendMapsOnceBroadcastsAndReturnsTheReply) {
  FakePlatform platform;
  platform.host = [](CommandBlock& block, std::uint32_t window) -> std::intptr_t {
    EXPECT_EQ(window, 0xFFFFu);
    EXPECT_EQ(block.reply, REPLY_NONE);  // cleared by the client before sending
    block.reply = REPLY_READY;
    return 1;
  };
  {
    CommandChannel channel(platform);
    EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_READY);
    EXPECT_EQ(channel.readReply(), REPLY_READY);
    EXPECT_EQ(channel.readText(), platform.block().text);
  }
  EXPECT_THAT(platform.calls, ElementsAre(Call::Register, Call::Create, Call::Map, Call::Send,
                                          Call::Unmap, Call::Close));
  EXPECT_THAT(platform.sectionNames, ElementsAre("Oculatra"));
  EXPECT_EQ(platform.block().targetWindow, 0xFFFFu);
  EXPECT_EQ(platform.openHandles, 0);
  EXPECT_EQ(platform.openViews, 0);
}

// The first send writes 0xFFFF. A value put there afterwards, here 0x1234, is the window the next
// send goes to; writing the field on each send would undo it.
TEST(CommandChannel, TargetWindowIsWrittenOnlyByTheFirstSend) {
  FakePlatform platform;
  CommandChannel channel(platform);
  channel.sendCommand(CMD_PING, 0);
  platform.block().targetWindow = 0x1234;
  channel.sendCommand(CMD_SET_ZOOM, 1);
  ASSERT_EQ(platform.sent.size(), 2u);
  EXPECT_EQ(platform.sent[0].window, 0xFFFFu);
  EXPECT_EQ(platform.sent[1].window, 0x1234u);
  EXPECT_EQ(platform.block().targetWindow, 0x1234u);
}

TEST(CommandChannel, WithoutMessageIdItMapsAndSetsTheWindowButSendsNothing) {
  FakePlatform platform;
  platform.messageIdToGive = 0;
  const auto before = snapshot(platform);
  CommandChannel channel(platform);
  EXPECT_EQ(channel.sendTextCommand(CMD_SET_COMMENT, "hello"), REPLY_NONE);
  // All four bytes of the window differ from what the block held, while command, argument and text
  // keep their old contents.
  EXPECT_THAT(changedBytes(before, snapshot(platform)), ElementsAre(780, 781, 782, 783));
  EXPECT_EQ(platform.block().targetWindow, 0xFFFFu);
  EXPECT_TRUE(platform.sent.empty());
}

TEST(CommandChannel, FailedCreateLeavesTheBlockAloneAndIsRetried) {
  FakePlatform platform;
  platform.createFails = true;
  const auto before = snapshot(platform);
  {
    CommandChannel channel(platform);
    EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
    EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
    EXPECT_EQ(channel.readReply(), 0);
  }
  // Two sends give two Creates, and no Close follows because no handle was ever obtained.
  EXPECT_THAT(platform.calls, ElementsAre(Call::Register, Call::Create, Call::Create));
  EXPECT_EQ(snapshot(platform), before);
}

TEST(CommandChannel, FailedMapKeepsTheHandleAndIsNotRetried) {
  FakePlatform platform;
  platform.mapFails = true;
  {
    CommandChannel channel(platform);
    EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
    EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
    EXPECT_EQ(channel.readText(), nullptr);
  }
  // The second send tries neither Create nor Map again. The handle is still closed at the end,
  // with no Unmap since there was no view.
  EXPECT_THAT(platform.calls, ElementsAre(Call::Register, Call::Create, Call::Map, Call::Close));
  EXPECT_EQ(platform.openHandles, 0);
}

// The host's return value decides: after a 0 the reply field does not count, even though it says
// REPLY_READY.
TEST(CommandChannel, UnhandledMessageGivesNoneWhateverTheBlockHolds) {
  FakePlatform platform;
  platform.host = [](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    block.reply = REPLY_READY;
    return 0;
  };
  CommandChannel channel(platform);
  EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
}

TEST(CommandChannel, HandledButUnansweredGivesTheClearedReply) {
  FakePlatform platform;
  platform.block().reply = REPLY_READY;  // left over from an earlier exchange
  CommandChannel channel(platform);
  EXPECT_EQ(channel.sendCommand(CMD_PING, 0), REPLY_NONE);
}

class UnknownReply : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(UnknownReply, IsPassedThroughUnchanged) {
  FakePlatform platform;
  const std::int32_t code = GetParam();
  platform.host = [code](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    block.reply = code;
    return 1;
  };
  CommandChannel channel(platform);
  EXPECT_EQ(channel.sendCommand(CMD_PING, 0), code);
}

// A positive code, a negative one and the largest 32-bit value: none may be clamped or turned into
// a known reply.
INSTANTIATE_TEST_SUITE_P(OutsideTheTable, UnknownReply, ::testing::Values(7, -1, 0x7FFFFFFF));

TEST(CommandChannel, NumericCommandWritesItsFieldsAndLeavesTextAlone) {
  FakePlatform platform;
  const auto before = snapshot(platform);
  CommandChannel channel(platform);
  channel.sendCommand(CMD_SET_ZOOM, -7);
  EXPECT_EQ(platform.block().command, CMD_SET_ZOOM);
  EXPECT_EQ(platform.block().argument, -7);
  // The window bytes are allowed to change because this is the channel's first send.
  for (std::size_t offset : changedBytes(before, snapshot(platform))) {
    EXPECT_TRUE(offset < 12 || (offset >= 780 && offset < 784)) << "byte " << offset;
  }
}

TEST(CommandChannel, FiveByteTextChangesBytes12To17Only) {
  FakePlatform platform;
  platform.block().argument = 99;
  CommandChannel channel(platform);
  channel.sendCommand(CMD_PING, 0);  // maps and sets the window first
  const auto before = snapshot(platform);
  channel.sendTextCommand(CMD_SET_COMMENT, "abcde");
  std::vector<std::size_t> textBytes;
  for (std::size_t offset : changedBytes(before, snapshot(platform))) {
    if (offset >= 12) textBytes.push_back(offset);
  }
  // Five letters at 12 to 16 and the terminating zero at 17. The rest of the text field keeps what
  // it held.
  EXPECT_THAT(textBytes, ElementsAre(12, 13, 14, 15, 16, 17));
  EXPECT_EQ(platform.block().argument, 0);
  EXPECT_EQ(platform.block().command, CMD_SET_COMMENT);
  EXPECT_STREQ(platform.block().text, "abcde");
}

// Both texts give REPLY_NONE here, so platform.sent is what tells them apart: kTextSize characters
// leave no room for the terminating zero, one fewer fits with it.
TEST(CommandChannel, TextThatCannotFitIsNotSent) {
  FakePlatform platform;
  const std::string tooLong(kTextSize, 'x');
  CommandChannel channel(platform);
  EXPECT_EQ(channel.sendTextCommand(CMD_SET_COMMENT, tooLong.c_str()), REPLY_NONE);
  EXPECT_TRUE(platform.sent.empty());
  const std::string longest(kTextSize - 1, 'y');
  EXPECT_EQ(channel.sendTextCommand(CMD_SET_COMMENT, longest.c_str()), REPLY_NONE);
  ASSERT_EQ(platform.sent.size(), 1u);
  EXPECT_EQ(platform.sent[0].text, longest);
}

}  // namespace
}  // namespace oculatra::testing
