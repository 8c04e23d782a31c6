#include "system_platform.h"

#include <windows.h>

#include <ctime>

namespace oculatra {
namespace {

SectionHandle toSection(HANDLE handle) noexcept {
  return handle == nullptr ? kNoSection : reinterpret_cast<SectionHandle>(handle);
}

HANDLE toHandle(SectionHandle section) noexcept {
  return reinterpret_cast<HANDLE>(section);
}

}  // namespace

SystemPlatform::~SystemPlatform() {
  if (holdsClients_) ReleaseMutex(clientMutex_);
  if (clientMutex_ != nullptr) CloseHandle(clientMutex_);
}

bool SystemPlatform::tryLockClients() noexcept {
  if (clientMutex_ == nullptr) {
    // The session's own namespace: the clients of this user's desktop.
    clientMutex_ = CreateMutexA(nullptr, FALSE, "Local\\Oculatra clients");
    if (clientMutex_ == nullptr) return true;
  }
  const DWORD result = WaitForSingleObject(clientMutex_, 0);
  // An owner that ended without releasing it leaves it abandoned: ours now.
  holdsClients_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  return holdsClients_ || result != WAIT_TIMEOUT;
}

std::uint32_t SystemPlatform::registerMessage(const char* name) noexcept {
  return RegisterWindowMessageA(name);
}

SectionHandle SystemPlatform::createSection(const char* name, std::uint32_t size) noexcept {
  // Backed by the paging file; created when missing, opened when present.
  return toSection(
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name));
}

void* SystemPlatform::mapSection(SectionHandle section) noexcept {
  return MapViewOfFile(toHandle(section), FILE_MAP_WRITE, 0, 0, 0);
}

void SystemPlatform::unmapSection(void* view) noexcept {
  UnmapViewOfFile(view);
}

void SystemPlatform::closeSection(SectionHandle section) noexcept {
  CloseHandle(toHandle(section));
}

std::intptr_t SystemPlatform::sendMessage(std::uint32_t window, std::uint32_t messageId) noexcept {
  const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
  return static_cast<std::intptr_t>(SendMessageA(target, messageId, 0, 0));
}

bool SystemPlatform::hostGone(std::uint32_t) noexcept {
  // The host is reached by a broadcast: there is no handle of its own to
  // watch, and the wait runs its course.
  return false;
}

std::int64_t SystemPlatform::calendarSeconds() noexcept {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SystemPlatform::sleepMs(std::uint32_t milliseconds) noexcept {
  Sleep(milliseconds);
}

}  // namespace oculatra
