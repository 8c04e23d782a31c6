// Gives each new shot its name under the pattern and the next number (a file
// beside its shot, a RAW beside its JPEG, takes its shot's name where the
// shot lies). A number is never given twice in one output directory, across
// restarts too: for names the directory itself shows, the directory tells
// the highest; for names in folders, the host's memory does.
#pragma once

#include <ctime>
#include <functional>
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

  // The names to try, in order, for a new shot's file: next() gives each in
  // turn (with the file's extension); number() is the shot's number for the
  // last, stem() the last without its extension.
  class Attempt {
   public:
    std::string next();
    long number() const { return number_; }
    const std::string& stem() const { return last_; }

   private:
    friend class PictureNamer;
    Attempt(PictureNamer& namer, const PictureFile& file, std::time_t takenAt);

    PictureNamer& namer_;
    const PictureFile& file_;
    std::tm local_{};
    long number_ = 0;
    std::string stem_;  // without suffix nor extension
    std::string last_;  // the last name given, without extension
    int suffix_ = 0;
  };
  // `release`: the file is a release's picture, taken when noteRelease() was.
  Attempt attemptFor(const PictureFile& file, bool release);
  // None of the attempt's names was used.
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
};

}  // namespace oculatra::host
