#include "new_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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
  dir.hold_.fd =
      posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.hold_.fd.get() < 0 || fstat(dir.hold_.fd.get(), &st) != 0) {
    const int error = errno;
    why = "'" + path + "': " +
          (error == ELOOP || error == ENOTDIR ? "not a directory (a link is not taken)"
                                              : errorText(error));
    return std::nullopt;
  }
  if (faccessat(dir.hold_.fd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    why = "'" + path + "': no files can be created there (" + errorText(errno) + ")";
    return std::nullopt;
  }
  dir.hold_.device = st.st_dev;
  dir.hold_.inode = st.st_ino;
  return dir;
}

bool OutputDirectory::stillThere(std::string& why) const {
  // The path must still lead to the directory that is held open.
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != hold_.device ||
      st.st_ino != hold_.inode) {
    why = "the output directory '" + path_ + "' was replaced or removed since it was set";
    return false;
  }
  return true;
}

std::optional<OutputDirectory::Place> OutputDirectory::placeOf(const std::string& name,
                                                               std::string& why) const {
  const auto isName = [](const std::string& part) {
    return !part.empty() && part != "." && part != "..";
  };
  Place place;
  place.fd = hold_.fd.get();
  std::size_t start = 0;
  for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = name.substr(start, slash - start);
    const auto folderProblem = [&](const std::string& what) {
      why = "'" + name.substr(0, slash) + "'" + what;
      return std::nullopt;
    };
    if (!isName(part)) {
      why = "no name for the picture";
      return std::nullopt;
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    posix::UniqueFd folder(openat(place.fd, part.c_str(), flags));
    if (folder.get() < 0 && errno == ENOENT) {
      // Ours alone; its name is durable once its parent is synced.
      if (mkdirat(place.fd, part.c_str(), 0700) == 0 ? fsync(place.fd) != 0 : errno != EEXIST) {
        return folderProblem(": " + errorText(errno));
      }
      folder = posix::UniqueFd(openat(place.fd, part.c_str(), flags));
    }
    struct stat st;
    if (folder.get() < 0 || fstat(folder.get(), &st) != 0) {
      const int error = errno;
      return folderProblem(": " + (error == ELOOP || error == ENOTDIR
                                       ? std::string("not a folder (a link is not taken)")
                                       : errorText(error)));
    }
    // A folder that another user made there could be read or emptied by them.
    if (st.st_uid != geteuid()) return folderProblem(" belongs to another user");
    place.folder = std::move(folder);
    place.fd = place.folder.get();
  }
  place.leaf = name.substr(start);
  if (!isName(place.leaf)) {
    why = "no name for the picture";
    return std::nullopt;
  }
  return place;
}

std::string OutputDirectory::createNewFile(const std::function<std::string()>& nextName,
                                           const std::function<bool(int fd)>& write,
                                           std::string& why) const {
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    const std::optional<Place> place = placeOf(name, why);
    if (!place) return {};
    const char* leaf = place->leaf.c_str();
    posix::UniqueFd file(
        openat(place->fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      why = errorText(errno);
      return {};
    }
    if (!write(file.get()) || fsync(file.get()) != 0 || !file.closeChecked()) {
      why = errorText(errno);
      unlinkat(place->fd, leaf, 0);  // ours: we created it a moment ago
      return {};
    }
    // The new name itself is durable only once its folder is synced.
    if (fsync(place->fd) != 0) {
      why = errorText(errno);
      unlinkat(place->fd, leaf, 0);
      return {};
    }
    return name;
  }
  why = "every name is taken";
  return {};
}

std::string OutputDirectory::writeNewFile(const std::function<std::string()>& nextName,
                                          const void* data, std::size_t size,
                                          std::string& why) const {
  if (!stillThere(why)) return {};
  return createNewFile(
      nextName, [&](int fd) { return posix::writeAll(fd, data, size); }, why);
}

posix::UniqueFd OutputDirectory::newUnnamedFile(std::string& why) const {
  posix::UniqueFd file(openat(hold_.fd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
  if (file.get() >= 0) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    why = "'" + path_ + "': " + errorText(errno);
    return file;
  }
  // A filesystem without unnamed files: the bytes wait in memory, and are
  // copied when the file is saved.
  file = posix::UniqueFd(memfd_create("oculatra-download", MFD_CLOEXEC));
  if (file.get() < 0) why = errorText(errno);
  return file;
}

namespace {

// The whole of `from`, from its start, into `to`.
bool copyAll(int from, int to) {
  off_t offset = 0;
  for (;;) {
    const ssize_t copied = copy_file_range(from, &offset, to, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;
  }
  // Kernels that cannot copy between these two: through a small buffer.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = pread(from, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!posix::writeAll(to, buffer.data(), static_cast<std::size_t>(got))) return false;
    offset += got;
  }
}

}  // namespace

std::string OutputDirectory::writeNewFile(const std::function<std::string()>& nextName,
                                          int contents, std::string& why) const {
  if (!stillThere(why)) return {};
  if (fsync(contents) != 0) {
    why = errorText(errno);
    return {};
  }
  // An unnamed file of this directory's filesystem gets its name: linkat
  // never replaces a name, nor follows a link planted under it.
  const std::string self = "/proc/self/fd/" + std::to_string(contents);
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    const std::optional<Place> place = placeOf(name, why);
    if (!place) return {};
    const char* leaf = place->leaf.c_str();
    if (linkat(AT_FDCWD, self.c_str(), place->fd, leaf, AT_SYMLINK_FOLLOW) == 0) {
      if (fsync(place->fd) != 0) {
        why = errorText(errno);
        unlinkat(place->fd, leaf, 0);
        return {};
      }
      return name;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EACCES || errno == EROFS) {
      why = errorText(errno);
      return {};
    }
    // Not an unnamed file (memory), another filesystem, or no /proc: a copy
    // under the name this attempt chose.
    bool first = true;
    return createNewFile([&] { return first ? (first = false, name) : nextName(); },
                         [&](int fd) { return copyAll(contents, fd); }, why);
  }
  why = "every name is taken";
  return {};
}

void OutputDirectory::forEachName(const std::function<void(const std::string&)>& each) const {
  // A descriptor of its own: the held one is only ever used for openat.
  const int fd = openat(hold_.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
