#include "client_lock.h"

#include <algorithm>

namespace oculatra {

bool awaitClientLock(Platform& platform) noexcept {
  // Short pauses first: most calls last milliseconds.
  std::uint32_t waited = 0, pause = 1;
  while (!platform.tryLockClients()) {
    if (waited >= kClientLockWaitMs) return false;
    platform.sleepMs(pause);
    waited += pause;
    pause = std::min<std::uint32_t>(pause * 2, 20);
  }
  return true;
}

}  // namespace oculatra
