// The pictures of the output directory, kept in order as the directory
// changes (inotify) instead of read whole for every request: a week of
// time-lapse leaves tens of thousands of files. Changes are taken in when
// the list is asked for, so a picture saved a moment before is always in
// it. The directory is read whole only when it is another one, when the
// kernel dropped events, or when it was moved or removed; without inotify
// (no more watches left) every request reads it, as a plain listing would.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "picture_store.h"
#include "unique_fd.h"

namespace oculatra::web {

class PictureIndex {
 public:
  PictureIndex();

  // The newest `limit` pictures of `dir`, newest first; empty when it
  // cannot be read.
  std::vector<PictureEntry> newest(const std::string& dir, std::size_t limit);

 private:
  struct Newer {
    bool operator()(const PictureEntry& a, const PictureEntry& b) const { return newerFirst(a, b); }
  };

  bool rebuild(const std::string& dir);
  void takeChanges();
  void refresh(const std::string& name);

  std::mutex mutex_;
  posix::UniqueFd inotify_;
  int watch_ = -1;
  std::string dir_;
  posix::UniqueFd dirFd_;
  bool current_ = false;  // the index matches the directory, up to the queued events
  std::unordered_map<std::string, PictureEntry> byName_;
  std::set<PictureEntry, Newer> order_;
};

}  // namespace oculatra::web
