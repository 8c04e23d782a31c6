/*
 * Carries commands to the host by filling the shared block, clearing the reply, sending the
 * registered message and reading the reply once the message has been handled. The block is mapped
 * by the first send and kept until the channel is destroyed, so the reply and text can be read
 * after a send. Nothing here keeps other clients out of the block.
 */
#include "command_channel.h"

#include <cstring>

namespace oculatra {

// Uses the parameter, not platform_: messageId is declared first and so is initialised before that
// member is bound.
CommandChannel::CommandChannel(Platform& platform) noexcept
    : messageId(platform.registerMessage(kMessageName)), platform_(platform) {}

CommandChannel::~CommandChannel() {
  if (mappingHandle == kNoSection) return;
  if (view != nullptr) platform_.unmapSection(view);
  platform_.closeSection(mappingHandle);
}

bool CommandChannel::prepareSend() noexcept {
  if (view == nullptr) {
    // A handle without a view stays that way: mapping is not tried again.
    if (mappingHandle == kNoSection) {
      mappingHandle = platform_.createSection(kSectionName, kBlockSize);
      if (mappingHandle != kNoSection) {
        view = static_cast<CommandBlock*>(platform_.mapSection(mappingHandle));
      }
    }
    if (view != nullptr) view->targetWindow = kBroadcastWindow;
  }
  return messageId != 0 && view != nullptr;
}

std::int32_t CommandChannel::announce() noexcept {
  const std::uint32_t window = view->targetWindow;
  if (platform_.sendMessage(window, messageId) == 0) return REPLY_NONE;
  return loadReply(*view);
}

bool CommandChannel::hostGone() const noexcept {
  return view != nullptr && platform_.hostGone(view->targetWindow);
}

std::int32_t CommandChannel::sendCommand(std::int32_t command, std::int32_t argument) noexcept {
  if (!prepareSend()) return REPLY_NONE;
  view->command = command;
  view->argument = argument;
  // Cleared before the message goes out, so an answer left by an earlier exchange cannot pass for
  // this one's.
  storeReply(*view, REPLY_NONE);
  return announce();
}

std::int32_t CommandChannel::sendTextCommand(std::int32_t command, const char* text) noexcept {
  if (!prepareSend()) return REPLY_NONE;
  // Never write past the field, whatever the caller passed.
  const std::size_t length = strnlen(text, kTextSize);
  // No NUL within 768 bytes. The longest text accepted is 767, which fills the field exactly with
  // its NUL.
  if (length == kTextSize) return REPLY_NONE;
  view->command = command;
  view->argument = 0;
  storeReply(*view, REPLY_NONE);
  std::memcpy(view->text, text, length + 1);
  return announce();
}

std::int32_t CommandChannel::readReply() const noexcept {
  return view == nullptr ? 0 : loadReply(*view);
}

const char* CommandChannel::readText() const noexcept {
  return view == nullptr ? nullptr : view->text;
}

}  // namespace oculatra
