/*
 * Keeps small state files in one directory, in two ways. writeStateFile() replaces a whole file
 * through a temporary one and a rename, so a reader finds the old text or the new, never a part.
 * StateJournal instead appends to a file it holds open, and syncs before it reports success; its
 * replace() goes through writeStateFile().
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::host {
namespace {

// The state directory, made (mode 0700) when missing, or else used as it is;
// never through a link.
posix::UniqueFd openStateDir(const std::string& dir) {
  std::error_code error;
  // Errors here and from mkdir (EEXIST when the directory is already there) are passed over: the
  // open below decides, and callers report its errno.
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), error);
  mkdir(dir.c_str(), 0700);
  return posix::UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `file` when it is a regular one; else false, with `why` naming `path`.
bool isRegular(const posix::UniqueFd& file, const std::string& path, std::string& why) {
  // With a negative descriptor, errno must still be that of the failed open, so call this right
  // after it.
  struct stat st;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  return true;
}

}  // namespace

bool writeStateFile(const std::string& dir, const std::string& name, const std::string& text,
                    std::string& why) {
  posix::UniqueFd folder = openStateDir(dir);
  const std::string temporary = name + ".new";
  bool ok = folder.get() >= 0;
  if (ok) {
    // A leftover from an interrupted write would make O_EXCL fail below.
    unlinkat(folder.get(), temporary.c_str(), 0);
    posix::UniqueFd file(openat(folder.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The order matters: the bytes are synced before the rename, so the name never leads to an
    // incomplete file after a crash, and the folder is synced last to make the rename itself
    // durable.
    ok = file.get() >= 0 && posix::writeAll(file.get(), text.data(), text.size()) &&
         fsync(file.get()) == 0 && file.closeChecked() &&
         renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0 &&
         fsync(folder.get()) == 0;
  }
  if (!ok) why = "'" + dir + "/" + name + "': " + std::strerror(errno);
  return ok;
}

bool readStateFile(const std::string& dir, const std::string& name, std::string& text,
                   std::string& why) {
  text.clear();
  const std::string path = "'" + dir + "/" + name + "'";
  posix::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0 && errno == ENOENT) return true;  // nothing kept yet
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name, which isRegular() then
  // refuses. A folder that could not be opened passes -1 on, and its errno becomes the reason
  // given.
  posix::UniqueFd file(folder.get() < 0 ? -1
                                        : openat(folder.get(), name.c_str(),
                                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) return true;
  if (!isRegular(file, path, why)) return false;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      // The text read so far stays in `text`, so it counts only when true is returned.
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool StateJournal::append(const std::string& lines, std::string& why) {
  const std::string path = "'" + dir_ + "/" + name_ + "'";
  if (file_.get() < 0) {
    posix::UniqueFd folder = openStateDir(dir_);
    posix::UniqueFd file(
        folder.get() < 0
            ? -1
            : openat(folder.get(), name_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!isRegular(file, path, why)) return false;
    if (fsync(folder.get()) != 0) {  // its name, when it is new
      why = path + ": " + std::strerror(errno);
      return false;
    }
    file_ = std::move(file);
  }
  if (!posix::writeAll(file_.get(), lines.data(), lines.size()) || fdatasync(file_.get()) != 0) {
    why = path + ": " + std::strerror(errno);
    file_ = posix::UniqueFd();  // opened afresh next time
    return false;
  }
  return true;
}

bool StateJournal::replace(const std::string& text, std::string& why) {
  // Appends through the old descriptor would go to a file that no longer has the name. The next
  // append() opens whatever file has it then, even if the write failed.
  file_ = posix::UniqueFd();  // the old file, whose name is taken over
  return writeStateFile(dir_, name_, text, why);
}

}  // namespace oculatra::host
