// The 1024-byte block shared by Oculatra and every client, and its codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oculatra {

enum CommandCode : std::int32_t {
  CMD_PING = 1,
  CMD_RELEASE_SHUTTER = 2,
  CMD_SET_ZOOM = 3,
  CMD_SET_SHUTTER = 4,
  CMD_SET_APERTURE = 5,
  CMD_SET_OUTPUT_PATH = 6,
  CMD_GET_OUTPUT_PATH = 7,
  CMD_SET_COMMENT = 8,
};

enum ReplyCode : std::int32_t {
  REPLY_NONE = 0,
  REPLY_NOT_CONNECTED = 1,
  REPLY_READY = 2,
  REPLY_CAPTURING = 3,
  REPLY_SAVED = 4,
  REPLY_BUSY = 5,
  REPLY_DONE = 6,
};

inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::size_t kTextSize = 768;
// The longest texts a client sends, without their NUL; the host refuses longer ones.
inline constexpr std::int32_t MAX_OUTPUT_PATH_CHARS = 260;
inline constexpr std::int32_t MAX_COMMENT_CHARS = 255;
static_assert(MAX_OUTPUT_PATH_CHARS < std::int32_t(kTextSize) &&
              MAX_COMMENT_CHARS < std::int32_t(kTextSize));
inline constexpr std::uint32_t kBroadcastWindow = 0xFFFF;  // HWND_BROADCAST

// All integers are little-endian 32-bit words, as on every supported target.
struct CommandBlock {
  std::int32_t command;
  std::int32_t argument;
  std::int32_t reply;
  char text[kTextSize];
  std::uint32_t targetWindow;
  unsigned char unused[240];  // belongs to the host; the client never touches it
};

static_assert(offsetof(CommandBlock, command) == 0);
static_assert(offsetof(CommandBlock, argument) == 4);
static_assert(offsetof(CommandBlock, reply) == 8);
static_assert(offsetof(CommandBlock, text) == 12);
static_assert(offsetof(CommandBlock, targetWindow) == 780);
static_assert(offsetof(CommandBlock, unused) == 784);
static_assert(sizeof(CommandBlock) == kBlockSize);

// The other process writes `reply` while we watch it: every read and write of
// it goes to the shared memory, whole, and orders the text written before it.
inline std::int32_t loadReply(const CommandBlock& block) {
  return __atomic_load_n(&block.reply, __ATOMIC_ACQUIRE);
}
inline void storeReply(CommandBlock& block, std::int32_t reply) {
  __atomic_store_n(&block.reply, reply, __ATOMIC_RELEASE);
}

}  // namespace oculatra
