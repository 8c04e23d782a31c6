#include "system_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "unique_fd.h"

namespace oculatra::tool {
namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A move across filesystems: copy to the new name, then remove the old one.
// A failed copy leaves the source as it was and no partial target.
bool copyThenRemove(const char* from, const char* to) {
  posix::UniqueFd source(open(from, O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return false;
  struct stat st;
  if (fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  posix::UniqueFd target(open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777));
  if (target.get() < 0) return false;
  char chunk[1 << 16];
  bool copied = true;
  for (;;) {
    const ssize_t n = read(source.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !writeAll(target.get(), chunk, static_cast<std::size_t>(n)))) {
      copied = false;
    }
    if (n <= 0) break;
  }
  if (!target.closeChecked() || !copied) {
    unlink(to);
    return false;
  }
  return unlink(from) == 0;
}

}  // namespace

bool SystemFramework::initialize() {
  return true;
}  // nothing to start here

bool SystemFramework::fileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

void SystemFramework::removeFile(const char* name) {
  if (unlink(name) != 0) throw FileException{};
}

void SystemFramework::moveFile(const char* from, const char* to) {
  if (std::rename(from, to) == 0) return;
  if (errno != EXDEV || !copyThenRemove(from, to)) throw FileException{};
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
