// The card listed after a camera opens, one folder a request, so that a
// release waits for one folder at most: the folders still to list, bounded
// in number and depth, and the newest files seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "shot_ledger.h"

namespace oculatra::gphoto2 {

class CardListing {
 public:
  // A card with more folders, or folders deeper, than any camera makes is
  // listed this far; the rest is not looked at (and the listing not whole).
  static constexpr std::size_t kMaxFolders = 1000;
  static constexpr int kMaxDepth = 8;

  void start();
  bool running() const { return running_; }
  // The next folder to list; empty when none is left.
  std::string next();
  void folderFound(const std::string& path);
  void fileFound(const std::string& path, std::int64_t time);
  // One of them no host had heard of: it is fetched.
  void newFileFound() { ++newFiles_; }
  // The folder asked for could not be listed.
  void folderFailed() { whole_ = false; }
  // True once, when the last folder has been listed.
  bool takeEnded();

  bool whole() const { return whole_; }
  std::size_t files() const { return files_; }
  std::size_t newFiles() const { return newFiles_; }
  const ShotLedger::CardMark& newest() const { return newest_; }

 private:
  struct Folder {
    std::string path;
    int depth;
  };
  std::deque<Folder> left_;
  int depth_ = 0;  // of the folder being listed
  std::size_t folders_ = 0;
  std::size_t files_ = 0;
  std::size_t newFiles_ = 0;
  bool running_ = false;
  bool whole_ = true;
  ShotLedger::CardMark newest_;
};

}  // namespace oculatra::gphoto2
