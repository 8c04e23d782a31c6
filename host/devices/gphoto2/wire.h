// Messages between the host and its camera worker: one message per packet of
// a SOCK_SEQPACKET socket pair, so that a message arrives whole or not at
// all. A packet is a 16-byte head (kind, 0, the body's length as 64 bits)
// and a body of typed fields, with at most one file descriptor beside it.
// Nothing is cut: a text over its bound makes the message invalid when it is
// written, and a packet that does not parse is a bad message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace oculatra::gphoto2 {

inline constexpr std::size_t kMaxMessage = 64 * 1024;  // the body, at most
inline constexpr std::size_t kMaxText = 4096;          // a path, a note, a log line

enum class Received { Message, Nothing, Closed, Bad };

class Message {
 public:
  Message() = default;
  explicit Message(std::uint32_t kind) : kind_(kind) {}

  std::uint32_t kind() const { return kind_; }
  // Fields are read back in the order they were written.
  Message& u32(std::uint32_t value);
  Message& u64(std::uint64_t value);
  Message& text(const std::string& value);
  // False once a text or the whole body went over its bound.
  bool valid() const { return valid_; }

  bool read(std::uint32_t& value);
  bool read(std::uint64_t& value);
  bool read(std::string& value);
  // True once every field has been read.
  bool atEnd() const { return readAt_ == body_.size(); }

  posix::UniqueFd fd;  // passed beside the message; invalid: none

 private:
  friend bool sendMessage(int socket, const Message& message, bool mayWait);
  friend Received receiveMessage(int socket, Message& message, bool wait);
  void append(const void* data, std::size_t size);
  bool take(void* data, std::size_t size);

  std::uint32_t kind_ = 0;
  std::vector<unsigned char> body_;
  std::size_t readAt_ = 0;
  bool valid_ = true;
};

// Sends one message with its descriptor; false when it is invalid, or the
// peer is gone, or (without `mayWait`) the socket's buffer is full.
bool sendMessage(int socket, const Message& message, bool mayWait);

// Takes the next message; without `wait`, Nothing when none has come.
Received receiveMessage(int socket, Message& message, bool wait);

}  // namespace oculatra::gphoto2
