/*
 * Finds and checks the per-user directory, builds file paths inside it, opens the shared block
 * there and moves whole buffers over descriptors. privateRuntimeDir picks the base,
 * cameraRuntimeDir extends it for a named camera, and endpointPath joins a directory and a name
 * into the path that openPrivateSection opens. No state is kept between calls: the path builders
 * write into the caller's buffer, whose contents count only when they return true. Failures come
 * back as false, 0 or -1.
 */
#include "posix_ipc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace oculatra::posix {
namespace {

// lstat looks at the entry itself, so a symlink fails S_ISDIR even when it points to a good
// directory. The mask 077 refuses a directory with any permission bit for group or others.
bool isPrivateDirectory(const char* path, uid_t user) noexcept {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & 077) == 0;
}

// Storage for every byte of the block: a sparse file would fault on the first
// store when its filesystem is full.
bool allocated(int fd, const struct stat& st, std::size_t size) noexcept {
  // st_blocks counts units of 512 bytes: a block of 4096 bytes needs 8 of them. With fewer there
  // are holes, which posix_fallocate fills without changing the data already there.
  if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= size) return true;
  return posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
}

// snprintf returns the length it wanted, without the terminator, so a result equal to the capacity
// already means a cut string.
bool fitted(std::size_t capacity, int written) noexcept {
  return written > 0 && static_cast<std::size_t>(written) < capacity;
}

}  // namespace

// Hashes the bytes of the name, so processes agree on an id without talking to each other. Null
// and empty names give 0, which no real name can get.
std::uint32_t messageIdFor(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return 0;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const char* p = name; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  }
  // Folds the hash into 0xC000 to 0xFFFF: a remainder of 0x3FFF gives 0xFFFF. With 0x4000 possible
  // values, two different names can share an id.
  return 0xC000u + (hash % 0x4000u);
}

bool fallbackRuntimeDir(char* out, std::size_t capacity, uid_t user) noexcept {
  return fitted(capacity, std::snprintf(out, capacity, "/tmp/oculatra-%u", unsigned(user)));
}

bool privateRuntimeDir(char* out, std::size_t capacity, uid_t user) noexcept {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative, foreign or open XDG_RUNTIME_DIR is passed over for the fallback. One that is
  // usable but too long for the buffer is a failure instead.
  if (xdg != nullptr && xdg[0] == '/' && isPrivateDirectory(xdg, user)) {
    return fitted(capacity, std::snprintf(out, capacity, "%s", xdg));
  }
  if (!fallbackRuntimeDir(out, capacity, user)) return false;
  // EEXIST is no verdict on what is there: anyone can create names in /tmp, so the check that
  // follows decides for new and old directories alike.
  if (mkdir(out, 0700) != 0 && errno != EEXIST) return false;
  return isPrivateDirectory(out, user);
}

bool isCameraName(const char* name) noexcept {
  if (name == nullptr) return false;
  std::size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    const char c = *p;
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // length counts the characters before this one, so a 33rd character is refused and the scan
    // stops there. '_' and '-' need length > 0, which keeps them out of first place.
    if (length == kCameraNameMax || !(alphanumeric || (length > 0 && (c == '_' || c == '-')))) {
      return false;
    }
  }
  return length > 0;
}

bool cameraRuntimeDir(const char* camera, bool create, char* out, std::size_t capacity,
                      uid_t user) noexcept {
  const bool named = camera != nullptr && camera[0] != '\0';
  if (named && !isCameraName(camera)) return false;
  // The parent path goes into `out` first and the camera's part is appended to it in place, so
  // after a later failure `out` still holds a path that must not be used.
  if (!privateRuntimeDir(out, capacity, user)) return false;
  if (!named) return true;
  const std::size_t used = std::strlen(out);
  if (!fitted(capacity - used,
              std::snprintf(out + used, capacity - used, "/%s%s", kCameraDirPrefix, camera))) {
    return false;
  }
  if (create && mkdir(out, 0700) != 0 && errno != EEXIST) return false;
  // Checked whether or not the directory was just made: mkdir may have met an existing entry of
  // any kind.
  return isPrivateDirectory(out, user);
}

bool endpointPath(const char* dir, const char* name, const char* suffix, char* out,
                  std::size_t capacity) noexcept {
  std::size_t used = std::strlen(dir);
  // Leaves room for the slash and a terminator. The test in the loop keeps the same spare byte for
  // each character.
  if (used + 1 >= capacity) return false;
  std::memcpy(out, dir, used);
  out[used++] = '/';
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (used + 1 >= capacity) return false;
    // A slash in the name becomes '-', so "a/b" gives "a-b" and stays one path component. The
    // mapping loses detail: "a/b" and "a-b" share a path.
    out[used++] = plain ? c : '-';
  }
  const std::size_t suffixLength = std::strlen(suffix);
  if (used + suffixLength >= capacity) return false;
  // The extra byte copies the suffix's terminator, which ends the whole path.
  std::memcpy(out + used, suffix, suffixLength + 1);
  return true;
}

int openPrivateSection(const char* dir, const char* sectionName, std::size_t size,
                       uid_t user) noexcept {
  char path[kPathCapacity];
  if (!endpointPath(dir, sectionName, ".section", path, sizeof path)) return -1;
  // Opening the existing block is the common case; creating it comes first only once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each pass tries to open, then to create. When another process wins the creation, O_EXCL
    // fails with EEXIST and the second pass opens the winner's file.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      // A larger block is accepted as it is. One that fails a test is left in place and refused,
      // not deleted or replaced.
      const bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user &&
                          (st.st_mode & 077) == 0 && st.st_size >= static_cast<off_t>(size) &&
                          allocated(fd, st, size);
      if (usable) return fd;
      close(fd);
      return -1;
    }
    if (errno != ENOENT) return -1;
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask can strip bits from the mode given to open, so fchmod sets 0600 exactly.
      // posix_fallocate also gives the empty file its length. If either fails, the unlink keeps a
      // short block from blocking later calls.
      if (fchmod(fd, 0600) != 0 || posix_fallocate(fd, 0, static_cast<off_t>(size)) != 0) {
        close(fd);
        unlink(path);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return -1;  // else another process created it just now
  }
  return -1;
}

bool peerIsUser(int socketFd, uid_t user) noexcept {
  struct ucred cred;
  socklen_t length = sizeof cred;
  // The kernel supplies these credentials, so the answer does not depend on anything the peer
  // sends.
  if (getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return length == sizeof cred && cred.uid == user;
}

bool sendAll(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // With MSG_NOSIGNAL, a peer that has closed gives an error here instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receiveAll(int fd, void* data, std::size_t size) noexcept {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `size` bytes came. Bytes received until then stay in
    // `data`, so the buffer counts only on true.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  for (std::size_t done = 0; done < size;) {
    // The explicit offset leaves the descriptor's own position alone, so calls sharing the
    // descriptor do not move each other.
    const ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool preadAll(int fd, void* data, std::size_t size) noexcept {
  char* p = static_cast<char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so one is supplied for callers that report it.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace oculatra::posix
