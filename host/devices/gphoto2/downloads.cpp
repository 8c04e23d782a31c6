/*
 * Downloaded files are sorted into a reported picture and its companions. A release is one group
 * as it stands; body shots are first grouped by stemOf(), then each group goes through the same
 * arrange(), which prefers a JPEG.
 */
#include "downloads.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace oculatra::gphoto2 {

std::string extensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // Allows the dot and up to 14 characters after it; a dot in a folder's name, as in "/a.b/IMG",
  // starts no extension.
  if (dot == std::string::npos || name.size() - dot > 15 ||
      name.find('/', dot) != std::string::npos) {
    return {};
  }
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

bool isJpeg(const std::string& extension) {
  return extension == ".jpg" || extension == ".jpeg";
}

namespace {

// The JPEG is the picture, else the first file; the others go beside it.
void arrange(std::vector<host::PictureFile> files, host::PictureFile& picture,
             std::vector<host::PictureFile>& beside) {
  // With no files, the caller's picture and companions stay as they were.
  if (files.empty()) return;
  auto jpeg = std::find_if(files.begin(), files.end(),
                           [](const host::PictureFile& f) { return isJpeg(f.extension); });
  if (jpeg == files.end()) jpeg = files.begin();
  picture = std::move(*jpeg);
  // Takes out the moved-from entry, so it is not also listed beside the picture; the rest keep
  // their order.
  files.erase(jpeg);
  for (host::PictureFile& file : files) beside.push_back(std::move(file));
}

}  // namespace

std::string stemOf(const std::string& cameraPath) {
  // Lower-casing keeps the length, so the extension's size fits the original path too.
  return cameraPath.substr(0, cameraPath.size() - extensionOf(cameraPath).size());
}

void arrangeRelease(std::vector<host::PictureFile> files, host::CapturedPicture& capture) {
  arrange(std::move(files), capture.picture, capture.beside);
}

std::vector<host::BodyShot> arrangeBodyShots(std::vector<host::PictureFile> files) {
  std::vector<std::pair<std::string, std::vector<host::PictureFile>>> groups;
  for (host::PictureFile& file : files) {
    const std::string stem = stemOf(file.cameraPath);
    // A vector searched in order, not a map, keeps shots in the order of their first file: A.CR2,
    // B.JPG, A.JPG give shot A, with A.JPG as picture and A.CR2 beside it, then shot B.
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == stem; });
    if (group == groups.end()) group = groups.insert(groups.end(), {stem, {}});
    group->second.push_back(std::move(file));
  }
  std::vector<host::BodyShot> shots(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    arrange(std::move(groups[i].second), shots[i].picture, shots[i].beside);
  }
  return shots;
}

}  // namespace oculatra::gphoto2
