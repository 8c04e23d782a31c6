/*
 * Keeps a small text file in step with the connected camera and parses it back for other programs.
 * The writer builds a sibling file and renames it into place, or unlinks the file when both
 * strings are empty. The reader checks the opened descriptor, not the path, so the file it judges
 * is the file it reads, and it gives nothing for text it cannot split into a model and a serial.
 */
#include "camera_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::posix {
namespace {

constexpr std::size_t kMostBytes = 1024;

std::string pathIn(const std::string& dir) {
  return dir + "/" + kCameraIdentityFile;
}

// The newline is the only separator in the file, so one inside a model or serial would move the
// split that readCameraIdentity makes.
bool plainLine(const std::string& text) {
  return text.size() < kMostBytes / 2 && text.find('\n') == std::string::npos;
}

}  // namespace

bool writeCameraIdentity(const std::string& dir, const CameraIdentity& identity) {
  const std::string path = pathIn(dir);
  if (identity.model.empty() && identity.serial.empty()) {
    // A file that is already gone is the state asked for, so ENOENT counts as success.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  if (!plainLine(identity.model) || !plainLine(identity.serial)) return false;
  // Written beside and renamed over: a reader sees the old file or the new.
  const std::string next = path + ".new";
  // A leftover from an interrupted write would make the O_EXCL open below fail each time.
  unlink(next.c_str());
  UniqueFd fd(open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string text = identity.model + "\n" + identity.serial + "\n";
  if (fd.get() < 0 || !writeAll(fd.get(), text.data(), text.size())) return false;
  return rename(next.c_str(), path.c_str()) == 0;
}

std::optional<CameraIdentity> readCameraIdentity(const std::string& dir, uid_t user) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and
  // S_ISREG refuses it.
  UniqueFd fd(open(pathIn(dir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user) {
    return std::nullopt;
  }
  char bytes[kMostBytes];
  const ssize_t got = read(fd.get(), bytes, sizeof bytes);
  // A read that fills the buffer is refused, because the file may go on past it.
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof bytes) return std::nullopt;
  const std::string text(bytes, static_cast<std::size_t>(got));
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || text.back() != '\n') return std::nullopt;
  // Takes what lies between the first newline and the last: "X1\n42\n" has 6 bytes and first is 2,
  // so 2 bytes from offset 3 give "42".
  const std::string serial = text.substr(first + 1, text.size() - first - 2);
  if (serial.find('\n') != std::string::npos) return std::nullopt;
  return CameraIdentity{text.substr(0, first), serial};
}

}  // namespace oculatra::posix
