// The live-view channel: a stream socket "Oculatra.live" in the same private
// runtime directory as the block, beside the notification socket. The host
// only writes and a client only reads; a client leaves by closing. Each
// message is an 8-byte head, its kind and the length of what follows (both
// 32-bit little-endian), then that many bytes:
//   Hello        "1", the channel's version: always first.
//   Frame        the frame's making time (64-bit little-endian microseconds
//                since the epoch), then one JPEG.
//   Unavailable  why no frames come now, in UTF-8 ("This camera has no live
//                view", "Camera is not connected"); frames may follow later.
// A client that reads slowly gets the newest frame next, never a queue.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oculatra::posix {

inline constexpr char kLiveViewName[] = "Oculatra";
inline constexpr char kLiveViewSuffix[] = ".live";

enum class LiveMessage : std::uint32_t { Hello = 1, Frame = 2, Unavailable = 3 };

inline constexpr std::size_t kLiveHeadSize = 8;
inline constexpr std::size_t kLiveFrameTimeSize = 8;
// No message is longer: a client may refuse one that says it is.
inline constexpr std::uint32_t kLiveMaxLength = 16u << 20;
inline constexpr char kLiveVersion[] = "1";

// Unsigned integers in the channel's byte order, whatever the machine's.
template <typename Unsigned>
void putLe(unsigned char* out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * i));
}

template <typename Unsigned>
Unsigned getLe(const unsigned char* in) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) value |= Unsigned(in[i]) << (8 * i);
  return value;
}

}  // namespace oculatra::posix
