// The operations the library needs from its platform. One backend per target
// implements them (chosen at build time); tests substitute a fake.
#pragma once

#include <cstdint>

namespace oculatra {

// An opened shared section; kNoSection when there is none.
using SectionHandle = std::intptr_t;
inline constexpr SectionHandle kNoSection = -1;

class Platform {
 public:
  virtual ~Platform() = default;

  // Same nonzero id in every process for the same name; 0 on failure.
  virtual std::uint32_t registerMessage(const char* name) noexcept = 0;
  // Creates the named section of `size` bytes, or opens it when it exists.
  virtual SectionHandle createSection(const char* name, std::uint32_t size) noexcept = 0;
  // A readable and writable view of the whole section; null on failure.
  virtual void* mapSection(SectionHandle section) noexcept = 0;
  virtual void unmapSection(void* view) noexcept = 0;
  virtual void closeSection(SectionHandle section) noexcept = 0;
  // Returns once the addressed window (0xFFFF: every window) has handled the
  // message; nonzero when it was handled, 0 when nobody handled it.
  virtual std::intptr_t sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept = 0;
  // True when the host behind `window` is known to run no more (it died):
  // a release waiting for it need not wait out its time.
  virtual bool hostGone(std::uint32_t window) noexcept = 0;

  // Takes the lock that lets one client of the block call at a time, without
  // waiting: true when this object holds it from now until it is destroyed,
  // or when there is no lock to be had (then the call goes on without it).
  virtual bool tryLockClients() noexcept = 0;

  // Calendar time in whole seconds.
  virtual std::int64_t calendarSeconds() noexcept = 0;
  virtual void sleepMs(std::uint32_t milliseconds) noexcept = 0;

 protected:
  Platform() = default;
  Platform(const Platform&) = default;
  Platform& operator=(const Platform&) = default;
};

}  // namespace oculatra
