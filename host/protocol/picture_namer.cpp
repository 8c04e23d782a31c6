/*
 * Turns each new shot into a series of candidate names. useDirectory() seeds the counter from the
 * highest number known for a directory, attemptFor() picks the capture time, and each next() gives
 * one name to try. An Attempt keeps references to the namer and the file, so both must outlive it.
 */
#include "picture_namer.h"

#include <algorithm>
#include <utility>

namespace oculatra::host {
namespace {

// The camera's name without its extension: "DSC_0042.JPG" is "DSC_0042".
std::string stemOf(const std::string& cameraName) {
  const std::size_t dot = cameraName.rfind('.');
  return dot == std::string::npos || dot == 0 ? cameraName : cameraName.substr(0, dot);
}

std::tm localTime(std::time_t time) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &time);
#else
  localtime_r(&time, &local);
#endif
  return local;
}

}  // namespace

PictureNamer::PictureNamer(FileNamePattern pattern, NumberMemory* memory, WallClock clock)
    : pattern_(std::move(pattern)), memory_(memory), clock_(std::move(clock)) {
  releasedAt_ = clock_();
}

void PictureNamer::useDirectory(const OutputDirectory& dir) {
  dir_ = dir.path();
  last_ = 0;
  dir.forEachName(
      [&](const std::string& name) { last_ = std::max(last_, pattern_.numberIn(name)); });
  // forEachName() lists only the directory's own entries, not those inside folders, so the
  // remembered number counts too and the higher wins: 12 seen and 40 remembered make the next 41.
  if (memory_ != nullptr && pattern_.hasFolders()) last_ = std::max(last_, memory_->last(dir_));
}

long PictureNamer::takeNumber() {
  ++last_;
  if (memory_ != nullptr && pattern_.hasFolders()) memory_->remember(dir_, last_);
  return last_;
}

PictureNamer::Attempt PictureNamer::attemptFor(const PictureFile& file, bool release) {
  return Attempt(*this, file, release ? releasedAt_ : clock_());
}

PictureNamer::Attempt::Attempt(PictureNamer& namer, const PictureFile& file, std::time_t takenAt)
    : namer_(namer), file_(file) {
  local_ = localTime(takenAt);
  if (!namer_.pattern_.numbered()) {
    number_ = namer_.takeNumber();
    stem_ = namer_.pattern_.expand(number_, local_, stemOf(file.cameraName));
  }
}

std::string PictureNamer::Attempt::next() {
  if (namer_.pattern_.numbered()) {
    // A taken name: the number goes on.
    number_ = namer_.takeNumber();
    last_ = namer_.pattern_.expand(number_, local_, stemOf(file_.cameraName));
  } else {
    // One shot number serves all these names: with the stem "A" they run "A", "A-1", "A-2".
    last_ = suffix_ == 0 ? stem_ : stem_ + "-" + std::to_string(suffix_);
    ++suffix_;
  }
  return last_ + file_.extension;
}

// Only the latest number goes back: at last_ 7 an attempt numbered 7 lowers it to 6, but at last_
// 8 nothing changes.
void PictureNamer::notSaved(const Attempt& attempt) {
  // The number stays free for the next picture.
  if (attempt.number_ == last_ && last_ > 0) --last_;
}

}  // namespace oculatra::host
