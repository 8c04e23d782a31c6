/*
 * Answers the client's commands from the script. A release answered with REPLY_CAPTURING starts a
 * count of the client's sleeps, and the sleep hook later puts the path and end reply in the block.
 * Both hooks hold `this`, so the host must outlive their use.
 */
#include "scripted_host.h"

#include <cstring>

namespace oculatra::testing {
namespace {

void writeText(CommandBlock& block, const std::string& text) {
  std::memcpy(block.text, text.c_str(), text.size() + 1);
}

}  // namespace

void ScriptedHost::install(FakePlatform& platform) {
  platform.host = [this](CommandBlock& block, std::uint32_t) -> std::intptr_t {
    if (block.command == CMD_PING) {
      block.reply = pingReply;
      return 1;
    }
    const auto reply = replies.find(block.command);
    block.reply = reply == replies.end() ? REPLY_NONE : reply->second;
    if (block.command == CMD_GET_OUTPUT_PATH && block.reply == REPLY_DONE) {
      writeText(block, outputDir);
    }
    if (block.command == CMD_RELEASE_SHUTTER && block.reply == REPLY_CAPTURING) {
      capturing_ = true;
      sleepsSeen_ = 0;
    }
    return 1;
  };
  platform.onSleep = [this](FakePlatform& p) {
    // Order matters: the count moves only during a capture. With saveAfterSleeps 3, sleeps one and
    // two return here and the third saves.
    if (!capturing_ || saveAfterSleeps < 0 || ++sleepsSeen_ < saveAfterSleeps) return;
    capturing_ = false;
    writeText(p.block(), savedPath);
    p.block().reply = endReply;
  };
}

}  // namespace oculatra::testing
