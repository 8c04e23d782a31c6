// The POSIX backend: a private mapped file stands in for the named section,
// a private local socket for the registered message. Each camera of the user
// has its own of both; the environment's OCULATRA_CAMERA names the camera of
// a call made through the exports.
#pragma once

#include <unistd.h>
#include "platform.h"

#include "posix_ipc.h"

namespace oculatra {

class SystemPlatform final : public Platform {
 public:
  // The camera OCULATRA_CAMERA names, read now; unset or empty: the default.
  SystemPlatform() noexcept;
  // Camera `camera` (null or empty: the default), whatever the environment says.
  explicit SystemPlatform(const char* camera) noexcept;
  ~SystemPlatform() override;
  SystemPlatform(const SystemPlatform&) = delete;
  SystemPlatform& operator=(const SystemPlatform&) = delete;

  std::uint32_t registerMessage(const char* name) noexcept override;
  SectionHandle createSection(const char* name, std::uint32_t size) noexcept override;
  void* mapSection(SectionHandle section) noexcept override;
  void unmapSection(void* view) noexcept override;
  void closeSection(SectionHandle section) noexcept override;
  std::intptr_t sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept override;
  bool hostGone(std::uint32_t window) noexcept override;
  bool tryLockClients() noexcept override;
  std::int64_t calendarSeconds() noexcept override;
  void sleepMs(std::uint32_t milliseconds) noexcept override;

  // False when the camera's name is no camera's: the call reaches nothing.
  bool knowsCamera() const noexcept { return knowsCamera_; }

 private:
  char camera_[posix::kCameraNameMax + 1] = {};
  bool knowsCamera_ = true;
  // The name behind the id that registerMessage handed out; the socket of a
  // message is found from its name.
  std::uint32_t registeredId_ = 0;
  char registeredName_[64] = {};
  std::uint32_t sectionSize_ = 0;
  const uid_t user_ = geteuid();
  // The private directory, checked once for this object's export call.
  const char* runtimeDir() noexcept;
  char runtimeDir_[posix::kPathCapacity] = {};
  int clientLock_ = -1;  // the clients' lock file, held locked while open
};

}  // namespace oculatra
