// Files and directories the host makes for its clients, in directories that
// clients choose and that others may be able to write to. One implementation
// per platform (posix/, win32/).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform_files.h"

namespace oculatra::host {

// The directory pictures go to, held open from the moment it is chosen: every
// picture is created beside the directory itself, so a directory swapped for
// a link, or for another directory, between two pictures is noticed and
// nothing is written anywhere else.
class OutputDirectory {
 public:
  // `path` must be absolute and name a directory (not a link to one) in which
  // this process can create files; else nothing, and `why` says what is wrong.
  static std::optional<OutputDirectory> open(const std::string& path, std::string& why);

  const std::string& path() const { return path_; }

  // Writes `size` bytes into a file that did not exist before, trying the
  // names that `nextName` gives until one is free (a name may have folders,
  // "2026-12-17/IMG_0001.jpg": made as needed, mode 0700, never through a
  // link nor into a folder of another user's), and syncs the file and the
  // directory before it returns: the picture is then safe on disk. An
  // existing name of any kind (a file, a link, even a dangling one) is never
  // written through nor replaced. Returns the name used; empty, with `why`,
  // when nothing was saved.
  std::string writeNewFile(const std::function<std::string()>& nextName, const void* data,
                           std::size_t size, std::string& why) const;

  // A new file without a name in the directory (or, where its filesystem has
  // no such files, in memory), open for reading and writing; none where the
  // platform holds no files open for downloads.
  HeldFile newUnnamedFile(std::string& why) const;
  // As above, with the bytes of `contents` from its start: a file of
  // newUnnamedFile() is given the name, any other is copied under it.
  std::string writeNewFile(const std::function<std::string()>& nextName, int contents,
                           std::string& why) const;

  // Calls `each` with the name of every entry in the directory, once; a
  // directory that cannot be read has none.
  void forEachName(const std::function<void(const std::string&)>& each) const;

 private:
  explicit OutputDirectory(std::string path) : path_(std::move(path)) {}
  bool stillThere(std::string& why) const;
  // Where a file of `name` goes: its folder (held open, or the directory's
  // own descriptor) and its last part.
  struct Place {
    HeldFile folder;
    int fd = -1;
    std::string leaf;
  };
  std::optional<Place> placeOf(const std::string& name, std::string& why) const;
  std::string createNewFile(const std::function<std::string()>& nextName,
                            const std::function<bool(int fd)>& write, std::string& why) const;

  std::string path_;
  DirectoryHold hold_;
};

// A new directory under the system's temporary directory, open to nobody
// else from the moment it exists. Empty on failure.
std::string makePrivateTempDirectory(const std::string& prefix);

}  // namespace oculatra::host
