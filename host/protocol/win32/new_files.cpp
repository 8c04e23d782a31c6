#include "new_files.h"

#include <windows.h>

#include <filesystem>
#include <random>

namespace oculatra::host {
namespace {

constexpr int kMaxNamesTried = 100000;

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool closeChecked() {
    const BOOL closed = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed != 0;
  }

 private:
  HANDLE handle_;
};

bool writeAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::string writeNewFile(const std::string& dir, const std::function<std::string()>& nextName,
                         const void* data, std::size_t size) {
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    if (name.empty() || name.find_first_of("/\\") != std::string::npos) return {};
    const std::string path = (std::filesystem::path(dir) / name).string();
    // CREATE_NEW fails on any existing name, a link or junction included.
    FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return {};
    }
    if (!writeAll(file.get(), static_cast<const char*>(data), size) || !file.closeChecked()) {
      DeleteFileA(path.c_str());
      return {};
    }
    return name;
  }
  return {};
}

std::string makePrivateTempDirectory(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) return {};
  // %TEMP% lies in the user's profile: the new directory inherits its ACL,
  // which admits the user alone.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = temp / (prefix + std::to_string(random()));
    if (fs::create_directory(dir, error)) return dir.string();
  }
  return {};
}

}  // namespace oculatra::host
