#include "file_move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::tool {
namespace {

bool copyInto(int source, int target) {
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(source, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!posix::writeAll(target, chunk, static_cast<std::size_t>(n))) return false;
  }
}

// Copy to the new name, then remove the old one; on any failure the copy is
// taken away again, so that the picture is found under one name only.
bool copyThenRemove(const char* from, const char* to, RemoveCall removeOriginal) {
  posix::UniqueFd source(open(from, O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return false;
  struct stat st;
  if (fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  posix::UniqueFd target(
      open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (target.get() < 0) return false;
  const bool copied = copyInto(source.get(), target.get());
  if (target.closeChecked() && copied && removeOriginal(from) == 0) return true;
  unlink(to);
  return false;
}

}  // namespace

bool moveFile(const char* from, const char* to, RemoveCall removeOriginal) {
  if (std::rename(from, to) == 0) return true;
  return errno == EXDEV && copyThenRemove(from, to, removeOriginal);
}

}  // namespace oculatra::tool
