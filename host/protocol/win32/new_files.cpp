/*
 * Creates files under names that were free until then, inside one directory that is checked first.
 * open() vets the directory and returns the object that the other calls work through.
 * writeNewFile() asks its caller for names until one is free, makes the folders in that name, then
 * writes, flushes and closes the file before it hands the name back. The creation itself settles
 * whether a name is free, so no earlier look at the directory can go stale.
 */
#include "new_files.h"

#include <windows.h>

#include <filesystem>
#include <random>

namespace oculatra::host {
namespace {

// Bounds the search in writeNewFile(), so that a caller whose names are all taken gets an error,
// not an endless loop.
constexpr int kMaxNamesTried = 100000;

// Closes its handle exactly once: copying is deleted, and closeChecked() leaves nothing for the
// destructor.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  // For the success path, where a failed close must count as a failed write; the destructor could
  // not report it. Needs a valid handle.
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
    // WriteFile takes a 32-bit count while `size` may be 64-bit, so 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    // A write of zero bytes counts as failure; otherwise the loop would never end.
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// The folders of `name` ("2026-12-17/IMG_0001.jpg") inside `root`, made as
// needed; none may be a link or junction, nor "." or "..".
bool makeFolders(const std::string& root, const std::string& name) {
  std::string folder = root;
  std::size_t start = 0;
  // For "2026-12-17/IMG_0001.jpg" this runs once, with the part "2026-12-17", and leaves `start`
  // at 11, where the file's own name begins. A leading or doubled slash gives an empty part and is
  // refused.
  for (std::size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    folder += "\\" + part;
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
    // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the attributes decide.
    // They describe a link itself, not its target, which is why the reparse bit shows here.
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return false;
    }
  }
  const std::string leaf = name.substr(start);
  return !leaf.empty() && leaf != "." && leaf != "..";
}

}  // namespace

std::optional<OutputDirectory> OutputDirectory::open(const std::string& path, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (path.empty() || !fs::path(path).is_absolute()) {
    why = "'" + path + "' is not an absolute path";
    return std::nullopt;
  }
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    why = "'" + path + "': not a directory (a link or junction is not taken)";
    return std::nullopt;
  }
  // Whether files can be made there, as the host will make them.
  const std::string probe = (fs::path(path) / ".oculatra-probe").string();
  // CREATE_NEW leaves an existing file untouched, and DELETE_ON_CLOSE removes the probe when its
  // handle is closed below.
  const HANDLE file = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
    why = "'" + path + "': no files can be created there";
    return std::nullopt;
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return OutputDirectory(path);
}

// Passes on the names directly in the directory, folders included but not their contents. An error
// ends the walk quietly, so an unreadable directory gives no names.
void OutputDirectory::forEachName(const std::function<void(const std::string&)>& each) const {
  std::error_code error;
  for (std::filesystem::directory_iterator it(path_, error), end; !error && it != end;
       it.increment(error)) {
    each(it->path().filename().string());
  }
}

// `nextName` must give a different name on each call, since a taken one is answered by asking
// again. The result is relative to the directory, or empty with `why` set.
std::string OutputDirectory::writeNewFile(const std::function<std::string()>& nextName,
                                          const void* data, std::size_t size,
                                          std::string& why) const {
  for (int attempt = 0; attempt < kMaxNamesTried; ++attempt) {
    const std::string name = nextName();
    // makeFolders() splits at '/' only; a backslash would be a separator it does not check.
    if (name.empty() || name.find('\\') != std::string::npos || !makeFolders(path_, name)) {
      why = "no name for the picture, or its folders cannot be made";
      return {};
    }
    const std::string path = (std::filesystem::path(path_) / name).string();
    // CREATE_NEW fails on any existing name, a link or junction included.
    FileHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      why = "Windows error " + std::to_string(error);
      return {};
    }
    if (!writeAll(file.get(), static_cast<const char*>(data), size) ||
        !FlushFileBuffers(file.get()) || !file.closeChecked()) {
      why = "Windows error " + std::to_string(GetLastError());
      DeleteFileA(path.c_str());
      return {};
    }
    return name;
  }
  why = "every name is taken";
  return {};
}

// Returns an empty string when no directory could be made. Removing the directory is left to the
// caller.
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
    // create_directory() returns false for a directory that already exists, so one made by
    // somebody else is not adopted; another number is tried instead.
    if (fs::create_directory(dir, error)) return dir.string();
  }
  return {};
}

// Pictures are written from memory here: no file is held open for one.
HeldFile OutputDirectory::newUnnamedFile(std::string& why) const {
  why = "no download files on this platform";
  return {};
}

std::string OutputDirectory::writeNewFile(const std::function<std::string()>&, int,
                                          std::string& why) const {
  why = "no download files on this platform";
  return {};
}

}  // namespace oculatra::host
