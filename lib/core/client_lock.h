// One export call at a time across every client of the block: the shared
// block has one reply field, so a client that wrote its command over
// another's in-flight one would make that one read the wrong answer (a
// saved picture reported as failed). A client waits for the other calls to
// end, at most kClientLockWaitMs (the longest call, a 60 s release, and a
// margin), then goes on without the lock, so that a stopped process cannot
// block everyone for good.
#pragma once

#include <cstdint>

#include "platform.h"

namespace oculatra {

inline constexpr std::uint32_t kClientLockWaitMs = 65000;

// True when the platform holds the lock for the rest of the call.
bool awaitClientLock(Platform& platform) noexcept;

}  // namespace oculatra
