// The camera channel: a stream socket "Oculatra.control" in the same private
// runtime directory as the block. A client asks and the host answers, in
// order; each message is a 4-byte head, the length of what follows (32-bit
// little-endian, at most kControlMaxLength), then that many bytes of one
// JSON object in UTF-8. host/README.md describes the requests and answers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oculatra::posix {

inline constexpr char kControlName[] = "Oculatra";
inline constexpr char kControlSuffix[] = ".control";
inline constexpr std::size_t kControlHeadSize = 4;
inline constexpr std::uint32_t kControlMaxLength = 64u << 10;
inline constexpr int kControlVersion = 1;

}  // namespace oculatra::posix
