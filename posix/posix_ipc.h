// The per-user endpoint of the POSIX backend, shared by the library and the
// simulated host: a private directory holding one socket per registered
// message name, and one private shared memory object per section name.
// Everything refuses what another user could have planted or could reach.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace oculatra::posix {

inline constexpr std::size_t kPathCapacity = 108;  // sizeof(sockaddr_un::sun_path)

// What a client sends after connecting, and what the host answers.
struct MessageRequest {
  std::uint32_t messageId;
  std::uint32_t window;
};
struct MessageResult {
  std::int32_t handled;
};

// Same nonzero id for the same name, in the range of registered messages.
std::uint32_t messageIdFor(const char* name) noexcept;

// The directory only `user` (the caller's effective uid) can enter:
// $XDG_RUNTIME_DIR when it is safe, else /tmp/oculatra-<uid>, created when
// missing. False when neither is usable (foreign, open to others, not a
// directory, or a symlink).
bool privateRuntimeDir(char* out, std::size_t capacity, uid_t user) noexcept;

// The fallback directory of `user`, whether or not it is usable.
bool fallbackRuntimeDir(char* out, std::size_t capacity, uid_t user) noexcept;

// A camera's name: 1 to kCameraNameMax of a-z 0-9 _ -, the first a letter or
// a digit, so that it is one plain path component everywhere it goes.
inline constexpr std::size_t kCameraNameMax = 32;
bool isCameraName(const char* name) noexcept;

// Where a named camera's host keeps its endpoints: the private directory's
// entry kCameraDirPrefix<name>, private as it is. The default camera (`camera`
// null or empty) has the private directory itself. With `create` it is made
// when missing; false when the name is no camera's, or the directory is
// missing (without `create`), foreign, open to others or a symlink.
inline constexpr char kCameraDirPrefix[] = "Oculatra@";
bool cameraRuntimeDir(const char* camera, bool create, char* out, std::size_t capacity,
                      uid_t user) noexcept;

// <dir>/<name with every byte outside [A-Za-z0-9._-] as '-'><suffix>.
bool endpointPath(const char* dir, const char* name, const char* suffix, char* out,
                  std::size_t capacity) noexcept;

// Opens the user's block <dir>/<section>.section when it is ours, private,
// regular and at least `size` bytes, or creates it with `size` bytes when it
// is missing. -1 otherwise. The block's storage is allocated before it is
// handed out, so that a full filesystem is a refusal here rather than a
// SIGBUS at the first store into the mapping.
// `user` is the caller's effective uid.
int openPrivateSection(const char* dir, const char* sectionName, std::size_t size,
                       uid_t user) noexcept;

// True when the peer of a connected local socket runs as `user`.
bool peerIsUser(int socketFd, uid_t user) noexcept;

// Full transfers that retry on EINTR; false on error or end of stream.
bool sendAll(int fd, const void* data, std::size_t size) noexcept;
bool receiveAll(int fd, void* data, std::size_t size) noexcept;
// The same for files: write() until all is written; pwrite() and pread()
// from offset 0 until all is written or read (errno says why not; EIO for a
// file that ends early).
bool writeAll(int fd, const void* data, std::size_t size) noexcept;
bool pwriteAll(int fd, const void* data, std::size_t size) noexcept;
bool preadAll(int fd, void* data, std::size_t size) noexcept;

}  // namespace oculatra::posix
