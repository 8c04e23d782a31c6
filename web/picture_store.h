// The pictures in the host's output directory, as the web server may show
// them: only regular files directly inside it, opened beside a descriptor of
// the directory without following links, under names that cannot climb out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace oculatra::web {

struct PictureEntry {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::int64_t mtimeNs = 0;
};

// A name of a file directly inside a directory: no '/', no NUL, not "." or
// "..", not hidden, at most 255 bytes.
bool isPlainName(const std::string& name);

// Whether a picture is shown: an image the host saves, by its extension;
// never webcam.jpg, which a time-lapse keeps replacing.
bool isListedPicture(const std::string& name);

// The listed picture `name` directly inside the directory `dirFd`, when it
// is a regular file there.
std::optional<PictureEntry> statPicture(int dirFd, const std::string& name);

// Appends every listed picture of the directory `dirFd`, in no order; false
// when it cannot be read.
bool readPictures(int dirFd, std::vector<PictureEntry>& out);

// The order pictures are shown in: newest first, by modification time, then
// by name.
bool newerFirst(const PictureEntry& a, const PictureEntry& b);

// The newest `limit` pictures of `dir`, newest first; empty when it cannot
// be read.
std::vector<PictureEntry> listPictures(const std::string& dir, std::size_t limit);

struct OpenPicture {
  posix::UniqueFd fd;
  PictureEntry entry;
};

// The file `name` directly inside `dir`, when it is a regular file there.
std::optional<OpenPicture> openPicture(const std::string& dir, const std::string& name);

// Copies the picture at `path` to webcam.jpg beside it, replacing the one
// before in one step; false when it could not.
bool keepAsWebcam(const std::string& path);

// The content type for a picture's name.
const char* contentTypeOf(const std::string& name);

}  // namespace oculatra::web
