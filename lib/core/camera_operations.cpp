/*
 * Turns each camera operation into exchanges over the shared command block and maps the host's
 * replies to a CameraStatus. Every operation but the ping itself pings first, on a second channel
 * that is closed before the real command goes out, and then decides which ping results still let
 * it continue. Results come back as text in the block, so they are copied out while the
 * operation's own channel is alive. No lock is taken here: callers go through callCamera() for
 * that.
 */
#include "camera_operations.h"

#include <cstring>

#include "command_channel.h"

namespace oculatra {
namespace {

// Copies the host's text into the caller's buffer: at most length - 1 bytes,
// the rest of the buffer NUL. A text without its NUL ends at the field's end.
void copyTextResult(const char* text, char* buffer, std::int32_t length) noexcept {
  // With no usable buffer nothing is copied, and the calling operation still returns STATUS_OK.
  if (buffer == nullptr || length <= 0 || text == nullptr) return;
  const std::size_t size = static_cast<std::size_t>(length);
  // The smaller of the two sizes bounds both the read and the write. For length 4 and the text
  // "abcdef", count is 4, nothing is left to fill, and the last byte then becomes the NUL, leaving
  // "abc".
  const std::size_t count = strnlen(text, size < kTextSize ? size : kTextSize);
  std::memcpy(buffer, text, count);
  std::memset(buffer + count, 0, size - count);
  buffer[size - 1] = '\0';
}

// Waits, without sending anything, while the host reports the capture
// running; a host that died meanwhile ends the wait at once.
std::int32_t awaitSaved(Platform& platform, const CommandChannel& channel,
                        std::int32_t timeout) noexcept {
  // A negative timeout means the full 60 seconds, while 0 stays 0 and gives one look at the reply
  // without sleeping.
  if (timeout < 0 || timeout > MAX_RELEASE_TIMEOUT_SECONDS) timeout = MAX_RELEASE_TIMEOUT_SECONDS;
  const std::int64_t deadline = platform.calendarSeconds() + timeout;
  while (channel.readReply() == REPLY_CAPTURING && platform.calendarSeconds() < deadline) {
    platform.sleepMs(RELEASE_POLL_INTERVAL_MS);
    if (channel.readReply() == REPLY_CAPTURING && channel.hostGone()) break;
  }
  // Read once more, because the host may have stored its result during the last sleep or just
  // before it ended.
  return channel.readReply();
}

CameraStatus doneOr(std::int32_t reply, CameraStatus otherwise) noexcept {
  return reply == REPLY_DONE ? STATUS_OK : otherwise;
}

}  // namespace

CameraStatus pingCamera(Platform& platform) noexcept {
  CommandChannel channel(platform);
  switch (channel.sendCommand(CMD_PING, 0)) {
    case REPLY_READY:
      return STATUS_OK;
    case REPLY_NOT_CONNECTED:
      return STATUS_CAMERA_NOT_CONNECTED;
    case REPLY_BUSY:
      return STATUS_CAMERA_BUSY;
    // REPLY_NONE lands here: the block could not be mapped, or nobody handled the message.
    default:
      return STATUS_HOST_NOT_RUNNING;
  }
}

CameraStatus releaseShutter(Platform& platform, std::int32_t timeout, char* buffer,
                            std::int32_t length) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  if (ping != STATUS_OK) return ping;
  if (channel.sendCommand(CMD_RELEASE_SHUTTER, 0) != REPLY_CAPTURING) {
    return STATUS_RELEASE_REFUSED;
  }
  // A capture still running at the deadline counts as failed, but nothing is sent to stop it.
  if (awaitSaved(platform, channel, timeout) != REPLY_SAVED) return STATUS_FAILED;
  copyTextResult(channel.readText(), buffer, length);
  return STATUS_OK;
}

CameraStatus setZoomPosition(Platform& platform, std::int32_t position) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  if (ping != STATUS_OK) return ping;
  return doneOr(channel.sendCommand(CMD_SET_ZOOM, position), STATUS_FAILED);
}

CameraStatus setShutterAperture(Platform& platform, std::int32_t shutter,
                                std::int32_t aperture) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  if (ping != STATUS_OK) return ping;
  // One call sets one value, and the shutter wins: (5, 3) sends only shutter 5, (-1, 3) sends
  // aperture 3, and two negative values fail.
  if (shutter >= 0) return doneOr(channel.sendCommand(CMD_SET_SHUTTER, shutter), STATUS_FAILED);
  if (aperture >= 0) return doneOr(channel.sendCommand(CMD_SET_APERTURE, aperture), STATUS_FAILED);
  return STATUS_FAILED;
}

CameraStatus setOutputPath(Platform& platform, const char* path) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  // The argument tests come after the ping and override its result.
  if (path == nullptr || strnlen(path, MAX_OUTPUT_PATH_CHARS + 1) > MAX_OUTPUT_PATH_CHARS)
    return STATUS_BAD_PATH;
  // The host takes a path even when no camera is connected; a busy camera or an absent host ends
  // the call.
  if (ping != STATUS_OK && ping != STATUS_CAMERA_NOT_CONNECTED) return ping;
  return doneOr(channel.sendTextCommand(CMD_SET_OUTPUT_PATH, path), STATUS_BAD_PATH);
}

CameraStatus getOutputPath(Platform& platform, char* buffer, std::int32_t length) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  // Only an absent host stops this query; it is sent even when the camera is busy or not
  // connected.
  if (ping == STATUS_HOST_NOT_RUNNING) return ping;
  if (channel.sendCommand(CMD_GET_OUTPUT_PATH, 0) != REPLY_DONE) return STATUS_FAILED;
  copyTextResult(channel.readText(), buffer, length);
  return STATUS_OK;
}

CameraStatus setComment(Platform& platform, const char* comment) noexcept {
  CommandChannel channel(platform);
  const CameraStatus ping = pingCamera(platform);
  if (comment == nullptr) return STATUS_FAILED;
  // Scanning one character past the limit is enough to tell: 255 characters pass, 256 or more are
  // refused.
  if (strnlen(comment, MAX_COMMENT_CHARS + 1) > MAX_COMMENT_CHARS) return STATUS_COMMENT_TOO_LONG;
  if (ping != STATUS_OK && ping != STATUS_CAMERA_NOT_CONNECTED) return ping;
  return doneOr(channel.sendTextCommand(CMD_SET_COMMENT, comment), STATUS_FAILED);
}

}  // namespace oculatra
