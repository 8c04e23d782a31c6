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

bool writeStateFile(const std::string& dir, const std::string& name, const std::string& text,
                    std::string& why) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), error);
  mkdir(dir.c_str(), 0700);  // ours alone; an existing one is used as it is
  posix::UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string temporary = name + ".new";
  bool ok = folder.get() >= 0;
  if (ok) {
    unlinkat(folder.get(), temporary.c_str(), 0);
    posix::UniqueFd file(openat(folder.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  posix::UniqueFd file(folder.get() < 0 ? -1
                                        : openat(folder.get(), name.c_str(),
                                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) return true;
  struct stat st;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = path + " is not a regular file";
    return false;
  }
  char buffer[1 << 16];
  for (ssize_t n; (n = read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool StateJournal::append(const std::string& lines, std::string& why) {
  const std::string path = "'" + dir_ + "/" + name_ + "'";
  if (file_.get() < 0) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(dir_).parent_path(), error);
    mkdir(dir_.c_str(), 0700);  // ours alone; an existing one is used as it is
    posix::UniqueFd folder(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    posix::UniqueFd file(
        folder.get() < 0
            ? -1
            : openat(folder.get(), name_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
      why = path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = path + " is not a regular file";
      return false;
    }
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
  file_ = posix::UniqueFd();  // the old file, whose name is taken over
  return writeStateFile(dir_, name_, text, why);
}

}  // namespace oculatra::host
