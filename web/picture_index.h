// The pictures of the output directory and its folders, kept in order as
// they change (inotify, a watch per folder) instead of read whole for every
// request: a week of time-lapse leaves tens of thousands of files. Changes
// are taken in when the list is asked for, so a picture saved a moment
// before is always in it. The directory is read whole only when it is
// another one, when the kernel dropped events, when it was moved or
// removed, or when a folder in it came or went (once a day for folders by
// date); without inotify (no more watches left) every request reads it, as
// a plain listing would.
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

  // A folder watched: the directory itself ("") or one inside it ("day/").
  struct Folder {
    std::string prefix;
    posix::UniqueFd fd;
  };

  bool rebuild(const std::string& dir);
  bool watchTree(posix::UniqueFd fd, const std::string& prefix, std::size_t depth,
                 std::vector<PictureEntry>& all);
  void takeChanges();
  void refresh(const Folder& folder, const std::string& name);
  void unwatchAll();

  std::mutex mutex_;
  posix::UniqueFd inotify_;
  std::unordered_map<int, Folder> watches_;  // by watch descriptor
  std::string dir_;
  bool current_ = false;  // the index matches the directory, up to the queued events
  std::unordered_map<std::string, PictureEntry> byName_;
  std::set<PictureEntry, Newer> order_;
};

}  // namespace oculatra::web
