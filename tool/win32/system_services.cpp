#include "system_services.h"

#include <windows.h>

#include <ctime>

namespace oculatra::tool {

bool SystemFramework::initialize() {
  // What the framework's start-up needs: this module and the command line.
  return GetModuleHandleA(nullptr) != nullptr && GetCommandLineA() != nullptr;
}

bool SystemFramework::fileExists(const char* name) {
  return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

void SystemFramework::removeFile(const char* name) {
  if (!DeleteFileA(name)) throw FileException{};
}

void SystemFramework::moveFile(const char* from, const char* to) {
  // Across volumes the system copies, then removes the original.
  if (!MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED)) throw FileException{};
}

void SystemClock::loadTimeZone() {
  _tzset();
}

std::int64_t SystemClock::calendarSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SystemClock::sleepMs(std::uint32_t milliseconds) {
  Sleep(milliseconds);
}

}  // namespace oculatra::tool
