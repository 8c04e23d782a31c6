/*
 * Lists, opens and copies pictures below a directory while keeping every access inside it. Paths
 * are first checked as text, piece by piece, and then walked one folder at a time with openat and
 * O_NOFOLLOW, so neither a ".." nor a link below the directory leads out. The listing functions
 * share statPicture as the test of what counts as a picture, and newerFirst as their order.
 * Nothing is kept between calls.
 */
#include "picture_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "posix_ipc.h"

namespace oculatra::web {
namespace {

// "IMG_0001.JPG" gives "jpg", and a name without a dot gives an empty extension. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string lowerExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// No O_NOFOLLOW here: the directory itself may be a link, unlike what lies below it.
posix::UniqueFd openDirectory(const std::string& dir) {
  return posix::UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

PictureEntry entryOf(std::string name, const struct stat& st) {
  return {std::move(name), static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Refusing a leading dot covers ".", ".." and hidden files at once, including the temporary copies
// keepAsWebcam makes. A NUL would cut the name short once it is passed on as a C string.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name[0] != '.' &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// For "day/a.jpg" the loop checks "day" and the last line "a.jpg". Empty pieces are not plain
// names, so "/a.jpg", "day//a.jpg" and "day/" are all refused.
bool isPicturePath(const std::string& path) {
  std::size_t start = 0, folders = 0;
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    if (++folders > kMaxPictureDepth || !isPlainName(path.substr(start, slash - start))) {
      return false;
    }
  }
  return isPlainName(path.substr(start));
}

std::optional<std::string> pathInside(const std::string& dir, const std::string& path) {
  if (dir.empty()) return std::nullopt;
  // With the slash added, "/out" does not pass for the parent of "/output/a.jpg".
  const std::string base = dir.back() == '/' ? dir : dir + "/";
  if (path.compare(0, base.size(), base) != 0 || !isPicturePath(path.substr(base.size()))) {
    return std::nullopt;
  }
  return path.substr(base.size());
}

bool isListedPicture(const std::string& path) {
  static const char* const kExtensions[] = {"jpg", "jpeg", "png", "tif", "tiff", "dng", "cr2",
                                            "cr3", "nef",  "arw", "orf", "rw2",  "raf", "pef"};
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  if (!isPicturePath(path) || name == "webcam.jpg") return false;
  const std::string extension = lowerExtension(name);
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) !=
         std::end(kExtensions);
}

const char* contentTypeOf(const std::string& name) {
  const std::string extension = lowerExtension(name);
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "png") return "image/png";
  if (extension == "tif" || extension == "tiff") return "image/tiff";
  // The raw formats that isListedPicture accepts end here too.
  return "application/octet-stream";
}

// The name holds no slash, so the lookup stays in this folder. A link is examined as itself and
// fails the test for a regular file, even when it points to one.
std::optional<PictureEntry> statPicture(int dirFd, const std::string& name,
                                        const std::string& prefix) {
  struct stat st;
  if (!isPlainName(name) || !isListedPicture(prefix + name) ||
      fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return entryOf(prefix + name, st);
}

bool readPictures(int dirFd, std::vector<PictureEntry>& out, const std::string& prefix,
                  const std::function<void(const std::string&)>& folder) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller keeps its own.
  DIR* stream = fdopendir(dup(dirFd));
  if (stream == nullptr) return false;
  // A duplicate shares its read position with the original; without this, a folder read before
  // would appear empty.
  rewinddir(stream);
  while (const dirent* entry = readdir(stream)) {
    if (std::optional<PictureEntry> picture = statPicture(dirFd, entry->d_name, prefix)) {
      out.push_back(std::move(*picture));
      continue;
    }
    struct stat st;
    // Some filesystems do not fill in d_type, and only then is a further fstatat spent. A folder
    // called "a.jpg" gets here as well, because statPicture takes regular files only.
    if (folder && isPlainName(entry->d_name) &&
        (entry->d_type == DT_DIR ||
         (entry->d_type == DT_UNKNOWN &&
          fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))) {
      folder(entry->d_name);
    }
  }
  closedir(stream);
  return true;
}

namespace {

// Every listed picture in the folder `dirFd` and the folders below it.
void readTree(int dirFd, const std::string& prefix, std::size_t depth,
              std::vector<PictureEntry>& out) {
  readPictures(dirFd, out, prefix, [&](const std::string& name) {
    // The top is depth 0, so pictures under eight folders are still listed, the same limit
    // isPicturePath sets.
    if (depth == kMaxPictureDepth) return;
    posix::UniqueFd sub(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that cannot be opened or read adds nothing, and the rest of the listing goes on.
    if (sub.get() >= 0) readTree(sub.get(), prefix + name + "/", depth + 1, out);
  });
}

}  // namespace

// The name settles equal times, so two different paths never compare as equal. The index's ordered
// set depends on that: it would otherwise drop one of two pictures saved at the same instant.
bool newerFirst(const PictureEntry& a, const PictureEntry& b) {
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  if (a.mtimeNs != b.mtimeNs) return a.mtimeNs > b.mtimeNs;
  return a.name > b.name;
}

std::vector<PictureEntry> listPictures(const std::string& dir, std::size_t limit) {
  std::vector<PictureEntry> entries;
  posix::UniqueFd fd = openDirectory(dir);
  if (fd.get() < 0) return {};
  readTree(fd.get(), "", 0, entries);
  // Sorted whole before the cut, since the tree is read in no useful order.
  std::sort(entries.begin(), entries.end(), newerFirst);
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

// For "day/a.jpg" the loop opens "day" beside the directory, and "a.jpg" is then opened beside
// "day". A step that fails leaves a negative descriptor, which stops the loop.
std::optional<OpenPicture> openPicture(const std::string& dir, const std::string& path) {
  if (!isPicturePath(path)) return std::nullopt;
  posix::UniqueFd dirFd = openDirectory(dir);
  std::size_t start = 0;
  for (std::size_t slash; dirFd.get() >= 0 && (slash = path.find('/', start)) != std::string::npos;
       start = slash + 1) {
    dirFd = posix::UniqueFd(openat(dirFd.get(), path.substr(start, slash - start).c_str(),
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dirFd.get() < 0) return std::nullopt;
  // O_NONBLOCK: a FIFO planted under the name is not waited for.
  posix::UniqueFd fd(openat(dirFd.get(), path.substr(start).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  // Asked of the open descriptor, so type, size and times belong to the file that will be read,
  // even if its name is replaced meanwhile.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenPicture{std::move(fd), entryOf(path, st)};
}

bool keepAsWebcam(const std::string& path, const std::string& outputDir) {
  // Inside the output directory, in one of its folders or not, webcam.jpg
  // goes to the directory itself: one place for it, whatever the names.
  std::string dir, name;
  if (std::optional<std::string> inside = pathInside(outputDir, path)) {
    dir = outputDir;
    name = std::move(*inside);
  } else {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    // For "/a.jpg" the text before the slash is empty, and the directory is the root.
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  std::optional<OpenPicture> source = openPicture(dir, name);
  posix::UniqueFd dirFd = openDirectory(dir);
  if (!source || dirFd.get() < 0) return false;
  char temporary[64];
  // The temporary file lies in the target directory because a rename replaces in one step only
  // within a filesystem. The name takes 20 characters, well within the buffer.
  std::snprintf(temporary, sizeof temporary, ".webcam.jpg.%08x",
                static_cast<unsigned>(std::random_device{}()));
  // O_EXCL makes a clash with an existing name fail instead of writing over that file.
  posix::UniqueFd out(
      openat(dirFd.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return false;
  bool copied = true;
  char buffer[1 << 16];
  // A read of 0 ends the copy normally; a negative one clears copied and so ends it as a failure.
  for (ssize_t n; copied && (n = read(source->fd.get(), buffer, sizeof buffer)) != 0;) {
    copied = n > 0 && posix::writeAll(out.get(), buffer, static_cast<std::size_t>(n));
  }
  // The order counts: the data is flushed before the rename, so the new name is not given to
  // contents still unwritten, and readers see either the old picture or the whole new one.
  copied = copied && fsync(out.get()) == 0 &&
           renameat(dirFd.get(), temporary, dirFd.get(), "webcam.jpg") == 0;
  if (!copied) unlinkat(dirFd.get(), temporary, 0);
  return copied;
}

}  // namespace oculatra::web
