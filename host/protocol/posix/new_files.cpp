#include "new_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "posix_ipc.h"
#include "unique_fd.h"

namespace oculatra::host {
namespace {

constexpr int kMaxNamesTried = 100000;

}  // namespace

std::string writeNewFile(const std::string& dir, const std::function<std::string()>& nextName,
                         const void* data, std::size_t size) {
  // Every name is created relative to this descriptor, so a directory swapped
  // for another between two names cannot redirect the write.
  posix::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return {};
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    if (name.empty() || name.find('/') != std::string::npos) return {};
    posix::UniqueFd file(openat(dirFd.get(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    if (!posix::writeAll(file.get(), data, size) || !file.closeChecked()) {
      unlinkat(dirFd.get(), name.c_str(), 0);  // ours: we created it a moment ago
      return {};
    }
    return name;
  }
  return {};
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
