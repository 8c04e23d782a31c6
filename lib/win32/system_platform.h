// The Win32 backend: the registered window message and the named file
// mapping, called exactly as the host contract expects.
#pragma once

#include "platform.h"

namespace oculatra {

class SystemPlatform final : public Platform {
 public:
  SystemPlatform() = default;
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

  // Windows serves one camera: every call reaches it.
  bool knowsCamera() const noexcept { return true; }

 private:
  void* clientMutex_ = nullptr;  // the session's named mutex
  bool holdsClients_ = false;
};

}  // namespace oculatra
