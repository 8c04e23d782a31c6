/*
 * Works out where a host's socket lies, connects to it and returns the descriptor; whichever step
 * fails, the caller gets the same invalid one.
 */
#include "host_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "posix_ipc.h"

namespace oculatra::web {

posix::UniqueFd connectToHost(const std::string& camera, const char* name, const char* suffix) {
  char dir[posix::kPathCapacity];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!posix::cameraRuntimeDir(camera.c_str(), false, dir, sizeof dir, geteuid()) ||
      !posix::endpointPath(dir, name, suffix, address.sun_path, sizeof address.sun_path)) {
    return posix::UniqueFd();
  }
  posix::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The peer is known only once connect has succeeded, so its check comes last.
  if (fd.get() < 0 ||
      connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !posix::peerIsUser(fd.get(), geteuid())) {
    return posix::UniqueFd();
  }
  return fd;
}

}  // namespace oculatra::web
