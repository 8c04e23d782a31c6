#include "system_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "unique_fd.h"

namespace oculatra {

SystemPlatform::SystemPlatform() noexcept : SystemPlatform(std::getenv("OCULATRA_CAMERA")) {}

SystemPlatform::SystemPlatform(const char* camera) noexcept {
  if (camera == nullptr || camera[0] == '\0') return;
  knowsCamera_ = posix::isCameraName(camera);
  if (knowsCamera_) std::strcpy(camera_, camera);
}

SystemPlatform::~SystemPlatform() {
  if (clientLock_ >= 0) close(clientLock_);  // and the lock with it
}

bool SystemPlatform::tryLockClients() noexcept {
  if (clientLock_ < 0) {
    // In the private directory, as the block: only this user can make it.
    char path[posix::kPathCapacity];
    const char* dir = runtimeDir();
    if (dir == nullptr || !posix::endpointPath(dir, "Oculatra", ".clients", path, sizeof path)) {
      return true;
    }
    clientLock_ = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (clientLock_ < 0) return true;
  }
  int rc;
  do {
    rc = flock(clientLock_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK;
}

std::uint32_t SystemPlatform::registerMessage(const char* name) noexcept {
  if (name == nullptr || std::strlen(name) >= sizeof registeredName_) return 0;
  const std::uint32_t id = posix::messageIdFor(name);
  if (id == 0) return 0;
  std::strcpy(registeredName_, name);
  registeredId_ = id;
  return id;
}

const char* SystemPlatform::runtimeDir() noexcept {
  // A named camera's directory is its host's to make: missing, nobody serves it.
  if (!knowsCamera_) return nullptr;
  if (runtimeDir_[0] == '\0' &&
      !posix::cameraRuntimeDir(camera_, false, runtimeDir_, sizeof runtimeDir_, user_)) {
    runtimeDir_[0] = '\0';
    return nullptr;
  }
  return runtimeDir_;
}

SectionHandle SystemPlatform::createSection(const char* name, std::uint32_t size) noexcept {
  const char* dir = runtimeDir();
  if (dir == nullptr) return kNoSection;
  const int fd = posix::openPrivateSection(dir, name, size, user_);
  if (fd < 0) return kNoSection;
  sectionSize_ = size;
  return fd;
}

void* SystemPlatform::mapSection(SectionHandle section) noexcept {
  void* view =
      mmap(nullptr, sectionSize_, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(section), 0);
  return view == MAP_FAILED ? nullptr : view;
}

void SystemPlatform::unmapSection(void* view) noexcept {
  munmap(view, sectionSize_);
}

void SystemPlatform::closeSection(SectionHandle section) noexcept {
  close(static_cast<int>(section));
}

std::intptr_t SystemPlatform::sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept {
  if (messageId == 0 || messageId != registeredId_) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char* dir = runtimeDir();
  if (dir == nullptr ||
      !posix::endpointPath(dir, registeredName_, "", address.sun_path, sizeof address.sun_path)) {
    return 0;
  }
  // The socket itself needs no check of its own: it lies in a directory that
  // only this user can enter (checked above), and the peer check below proves
  // that whoever answers runs as this user, whatever the name points at.
  posix::UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return 0;
  int rc;
  do {
    rc = connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !posix::peerIsUser(socketFd.get(), user_)) return 0;

  const posix::MessageRequest request{messageId, window};
  posix::MessageResult result{0};
  if (!posix::sendAll(socketFd.get(), &request, sizeof request)) return 0;
  // No time limit: a synchronous message waits for its handler, however long.
  if (!posix::receiveAll(socketFd.get(), &result, sizeof result)) return 0;
  return result.handled;
}

bool SystemPlatform::hostGone(std::uint32_t) noexcept {
  // A host listens on its socket while it runs; one that died leaves the
  // socket refusing, or no socket at all.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char* dir = runtimeDir();
  if (registeredId_ == 0 || dir == nullptr ||
      !posix::endpointPath(dir, registeredName_, "", address.sun_path, sizeof address.sun_path)) {
    return false;
  }
  posix::UniqueFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socketFd.get() < 0) return false;
  int rc;
  do {
    rc = connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 && (errno == ECONNREFUSED || errno == ENOENT);
}

std::int64_t SystemPlatform::calendarSeconds() noexcept {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SystemPlatform::sleepMs(std::uint32_t milliseconds) noexcept {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace oculatra
