#include "new_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "posix_ipc.h"

namespace oculatra::host {
namespace {

constexpr int kMaxNamesTried = 100000;

std::string errorText(int error) {
  return std::strerror(error);
}

}  // namespace

std::optional<OutputDirectory> OutputDirectory::open(const std::string& path, std::string& why) {
  if (path.empty() || path.front() != '/') {
    why = "'" + path + "' is not an absolute path";
    return std::nullopt;
  }
  OutputDirectory dir(path);
  dir.fd_ = posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.fd_.get() < 0 || fstat(dir.fd_.get(), &st) != 0) {
    const int error = errno;
    why = "'" + path + "': " +
          (error == ELOOP || error == ENOTDIR ? "not a directory (a link is not taken)"
                                              : errorText(error));
    return std::nullopt;
  }
  if (faccessat(dir.fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    why = "'" + path + "': no files can be created there (" + errorText(errno) + ")";
    return std::nullopt;
  }
  dir.device_ = st.st_dev;
  dir.inode_ = st.st_ino;
  return dir;
}

std::string OutputDirectory::writeNewFile(const std::function<std::string()>& nextName,
                                          const void* data, std::size_t size,
                                          std::string& why) const {
  // The path must still lead to the directory that is held open.
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device_ ||
      st.st_ino != inode_) {
    why = "the output directory '" + path_ + "' was replaced or removed since it was set";
    return {};
  }
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    if (name.empty() || name.find('/') != std::string::npos) {
      why = "no name for the picture";
      return {};
    }
    posix::UniqueFd file(openat(fd_.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      why = errorText(errno);
      return {};
    }
    if (!posix::writeAll(file.get(), data, size) || fsync(file.get()) != 0 ||
        !file.closeChecked()) {
      why = errorText(errno);
      unlinkat(fd_.get(), name.c_str(), 0);  // ours: we created it a moment ago
      return {};
    }
    // The new name itself is durable only once the directory is synced.
    if (fsync(fd_.get()) != 0) {
      why = errorText(errno);
      unlinkat(fd_.get(), name.c_str(), 0);
      return {};
    }
    return name;
  }
  why = "every name is taken";
  return {};
}

void OutputDirectory::forEachName(const std::function<void(const std::string&)>& each) const {
  // A descriptor of its own: the held one is only ever used for openat.
  const int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) each(entry->d_name);
  closedir(dir);
}

std::string makePrivateTempDirectory(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) return {};
  // mkdtemp creates it with mode 0700 at most: never open to others, not
  // even for the instant a later chmod would leave.
  std::string pattern = (temp / (prefix + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return {};
  return buffer.data();
}

}  // namespace oculatra::host
