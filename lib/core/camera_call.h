// One call of the library, as each export makes it: on a platform backend
// of its own, made for this call alone, with the clients' lock held
// throughout; a camera whose name is no camera's is reached by nothing.
// Programs that choose each call's camera themselves (the web server, for
// every camera of its user) make their calls this way too.
#pragma once

#include "OculatraLib.h"
#include "client_lock.h"
#include "system_platform.h"

namespace oculatra {

template <typename Operation>
CameraStatus callCamera(SystemPlatform& platform, Operation operation) noexcept {
  if (!platform.knowsCamera()) return STATUS_HOST_NOT_RUNNING;
  awaitClientLock(platform);
  return operation(platform);
}

}  // namespace oculatra
