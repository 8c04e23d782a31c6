// Gives each saved file its name under the pattern: a new shot the next
// number, a file beside its shot (RAW beside JPEG) its shot's name with its
// own extension. A number is never given twice in one output directory,
// across restarts too: for names the directory itself shows, the directory
// tells the highest; for names in folders, the host's memory does.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "camera_device.h"
#include "file_name_pattern.h"
#include "new_files.h"

namespace oculatra::host {

// The last number given in each output directory, kept where the host keeps
// its state.
class NumberMemory {
 public:
  virtual long last(const std::string& dir) = 0;
  // Called before a number is used, so that a host that stops at any moment
  // never gives it again.
  virtual void remember(const std::string& dir, long number) = 0;

 protected:
  ~NumberMemory() = default;
};

class PictureNamer {
 public:
  using WallClock = std::function<std::time_t()>;

  // `memory` may be null: then numbers in folders start from the directory's
  // own names alone (from 1).
  explicit PictureNamer(
      FileNamePattern pattern = FileNamePattern::standard(), NumberMemory* memory = nullptr,
      WallClock clock = [] { return std::time(nullptr); });

  // Pictures go to `dir` from now on.
  void useDirectory(const OutputDirectory& dir);
  // The local time of the capture for the next new shot, taken now.
  void noteRelease() { releasedAt_ = clock_(); }

  // The names to try, in order, for one file: next() gives each in turn
  // (with the file's extension); number() is the shot's number for the last.
  class Attempt {
   public:
    std::string next();
    long number() const { return number_; }

   private:
    friend class PictureNamer;
    Attempt(PictureNamer& namer, const PictureFile& file, std::time_t takenAt);

    PictureNamer& namer_;
    const PictureFile& file_;
    std::tm local_{};
    bool newShot_;
    long number_ = 0;
    std::string stem_;  // without suffix nor extension
    std::string last_;  // the last name given, without extension
    int suffix_ = 0;
  };
  // `release`: the file is a release's picture, taken when noteRelease() was.
  Attempt attemptFor(const PictureFile& file, bool release);
  // The attempt's last name was used, or none was.
  void saved(const Attempt& attempt);
  void notSaved(const Attempt& attempt);

  const FileNamePattern& pattern() const { return pattern_; }

 private:
  long takeNumber();

  FileNamePattern pattern_;
  NumberMemory* memory_;
  WallClock clock_;
  std::string dir_;
  long last_ = 0;  // the last number given in dir_
  std::time_t releasedAt_ = 0;
  // The names of recent shots, by number, without extension.
  std::map<long, std::string> shotNames_;
};

}  // namespace oculatra::host
