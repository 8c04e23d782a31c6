#include "system_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "file_move.h"

namespace oculatra::tool {

bool SystemFramework::initialize() {
  return true;
}  // nothing to start here

// The name itself: a link, even a dangling one, is an existing file to remove.
bool SystemFramework::fileExists(const char* name) {
  struct stat st;
  return lstat(name, &st) == 0;
}

void SystemFramework::removeFile(const char* name) {
  if (unlink(name) != 0) throw FileException{};
}

void SystemFramework::moveFile(const char* from, const char* to) {
  if (!tool::moveFile(from, to)) throw FileException{};
}

void SystemClock::loadTimeZone() {
  tzset();
}

std::int64_t SystemClock::calendarSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void SystemClock::sleepMs(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace oculatra::tool
