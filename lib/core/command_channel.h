// One command exchange with Oculatra: maps the shared block on its first send,
// announces the command, and gives the block back when it goes out of scope.
#pragma once

#include <cstdint>

#include "command_block.h"
#include "platform.h"

namespace oculatra {

inline constexpr char kSectionName[] = "Oculatra";
inline constexpr char kMessageName[] = "Oculatra IPC message";

class CommandChannel {
 public:
  explicit CommandChannel(Platform& platform) noexcept;
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  std::int32_t sendCommand(std::int32_t command, std::int32_t argument) noexcept;
  // The caller guarantees that `text` and its NUL fit into the text field.
  std::int32_t sendTextCommand(std::int32_t command, const char* text) noexcept;

  // `reply` as it is in the shared block now; 0 before a successful map.
  std::int32_t readReply() const noexcept;
  // The text field of the mapped block, valid while the channel lives; null
  // before a successful map.
  const char* readText() const noexcept;
  // The host that this channel's command went to runs no more.
  bool hostGone() const noexcept;

 private:
  // Maps the block on the first send; true when the message may then go out.
  bool prepareSend() noexcept;
  std::int32_t announce() noexcept;

  SectionHandle mappingHandle = kNoSection;
  CommandBlock* view = nullptr;
  std::uint32_t messageId;
  Platform& platform_;
};

}  // namespace oculatra
