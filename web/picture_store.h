// The pictures in the host's output directory, as the web server may show
// them: only regular files inside it or in its folders (a host that names
// pictures "2026-12-17/IMG_0001.jpg"), opened beside a descriptor of the
// directory without following links at any level, under names that cannot
// climb out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace oculatra::web {

// Folders deeper than this are not looked into.
inline constexpr std::size_t kMaxPictureDepth = 8;

struct PictureEntry {
  std::string name;  // relative to the output directory: "IMG_0001.jpg", "day/IMG_0002.jpg"
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
};

// A name of a file directly inside a directory: no '/', no NUL, not "." or
// "..", not hidden, at most 255 bytes.
bool isPlainName(const std::string& name);

// A path inside the output directory: plain names joined by '/', at most
// kMaxPictureDepth folders deep.
bool isPicturePath(const std::string& path);

// `path` relative to `dir` when it names a picture path inside it.
std::optional<std::string> pathInside(const std::string& dir, const std::string& path);

// Whether a picture is shown: a path of an image the host saves, by its
// extension; never webcam.jpg, which a time-lapse keeps replacing.
bool isListedPicture(const std::string& path);

// The listed picture `name` directly inside the folder `dirFd`, when it is a
// regular file there; its entry is named `prefix` + `name`.
std::optional<PictureEntry> statPicture(int dirFd, const std::string& name,
                                        const std::string& prefix = "");

// Appends every listed picture of the folder `dirFd`, in no order, each
// named `prefix` + its name, and calls `folder` with the name of each
// plain-named folder in it (not a link); false when it cannot be read.
bool readPictures(int dirFd, std::vector<PictureEntry>& out, const std::string& prefix = "",
                  const std::function<void(const std::string&)>& folder = {});

// The order pictures are shown in: newest first, by modification time, then
// by name.
bool newerFirst(const PictureEntry& a, const PictureEntry& b);

// The newest `limit` pictures of `dir` and its folders, newest first; empty
// when it cannot be read.
std::vector<PictureEntry> listPictures(const std::string& dir, std::size_t limit);

struct OpenPicture {
  posix::UniqueFd fd;
  PictureEntry entry;
};

// The file at `path` (isPicturePath) inside `dir`, when it is a regular file
// there, reached through no link.
std::optional<OpenPicture> openPicture(const std::string& dir, const std::string& path);

// Copies the picture at `path` to webcam.jpg in `outputDir` when the picture
// lies inside it, else beside the picture, replacing the one before in one
// step; false when it could not.
bool keepAsWebcam(const std::string& path, const std::string& outputDir);

// The content type for a picture's name.
const char* contentTypeOf(const std::string& name);

}  // namespace oculatra::web
