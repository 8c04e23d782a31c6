/*
 * Answers requests for the newest pictures from a sorted index in memory, brought up to date from
 * queued inotify events just before each answer. A first request, another directory or lost events
 * lead to a full rebuild, which watches and reads the whole tree; if that fails, the request is
 * served by a plain listing. The map by name and the ordered set hold the same entries and must
 * change together. The private methods rely on newest holding the mutex.
 */
#include "picture_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

namespace oculatra::web {
namespace {

// What changes the list: a file appears (created, linked, moved in), is
// complete, is touched, or goes; and the directory itself going.
constexpr std::uint32_t kEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                  IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// Non-blocking, so that takeChanges can read until the queue is empty and then stop. If inotify
// cannot be had, the descriptor is negative and each rebuild fails, which leaves newest with the
// plain listing.
PictureIndex::PictureIndex() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

std::vector<PictureEntry> PictureIndex::newest(const std::string& dir, std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Taking the changes may itself clear current_, so the condition is tested again below before
  // the index is used.
  if (dir == dir_ && current_) takeChanges();
  if (dir != dir_ || !current_) {
    if (!rebuild(dir)) return listPictures(dir, limit);
  }
  std::vector<PictureEntry> out;
  for (auto it = order_.begin(); it != order_.end() && out.size() < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

void PictureIndex::unwatchAll() {
  // Removing a watch queues an IN_IGNORED event for it. Once the map is empty, takeChanges skips
  // such events as belonging to no known folder.
  for (const auto& [watch, folder] : watches_) inotify_rm_watch(inotify_.get(), watch);
  watches_.clear();
}

bool PictureIndex::rebuild(const std::string& dir) {
  // Cleared before anything can fail, so a rebuild that stops halfway is tried again on the next
  // request.
  current_ = false;
  dir_ = dir;
  byName_.clear();
  order_.clear();
  if (inotify_.get() < 0) return false;
  unwatchAll();
  takeChanges();  // the events queued for the directory before are stale
  posix::UniqueFd top(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<PictureEntry> all;
  if (top.get() < 0 || !watchTree(std::move(top), "", 0, all)) {
    unwatchAll();
    return false;
  }
  for (PictureEntry& entry : all) {
    order_.insert(entry);
    // Copied because the entry is moved from in the same call that needs its name as the key.
    const std::string name = entry.name;
    byName_.emplace(name, std::move(entry));
  }
  current_ = true;
  return true;
}

// Watches the folder `fd` and those below it, each before it is read: a file
// added meanwhile is in one or the other.
bool PictureIndex::watchTree(posix::UniqueFd fd, const std::string& prefix, std::size_t depth,
                             std::vector<PictureEntry>& all) {
  // Going through the open descriptor puts the watch on the very folder that is read afterwards,
  // even if its name now leads elsewhere.
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  const int watch = inotify_add_watch(inotify_.get(), path.c_str(), kEvents | IN_ONLYDIR);
  if (watch < 0) return false;
  // Taken before the move below; the number stays valid because the descriptor lives on in
  // watches_.
  const int folderFd = fd.get();
  watches_[watch] = Folder{prefix, std::move(fd)};
  std::vector<std::string> folders;
  // Subfolders are gathered first and entered after the reading is done, so no directory stream
  // stays open during the descent.
  if (!readPictures(folderFd, all, prefix,
                    [&](const std::string& name) { folders.push_back(name); })) {
    return false;
  }
  if (depth == kMaxPictureDepth) return true;
  for (const std::string& name : folders) {
    posix::UniqueFd sub(
        openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A subfolder that cannot be opened, perhaps gone already, is left out, but one that cannot be
    // watched or read fails the whole rebuild, since its later changes would be missed.
    if (sub.get() >= 0 && !watchTree(std::move(sub), prefix + name + "/", depth + 1, all)) {
      return false;
    }
  }
  return true;
}

void PictureIndex::takeChanges() {
  alignas(inotify_event) char buffer[64 * 1024];
  std::vector<std::pair<int, std::string>> changed;
  bool lost = false;
  for (;;) {
    const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      // Looked at before the watch is checked: an overflow event carries descriptor -1, which the
      // next line would skip.
      if (event->mask & IN_Q_OVERFLOW) lost = true;
      if (watches_.count(event->wd) == 0) continue;  // a folder watched before
      // The directory going, or a folder in it coming or going: read again.
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_ISDIR)) {
        lost = true;
      }
      // Only collected here, since a later event may still show that everything must be read
      // again. An event without a name concerns the folder itself.
      if (event->len > 0) changed.emplace_back(event->wd, event->name);
    }
  }
  if (lost) {
    current_ = false;
    return;
  }
  if (!current_) return;
  // The lookup cannot throw: each descriptor was found in watches_ above, and nothing has been
  // removed since. A name queued several times is just looked at again.
  for (const auto& [watch, name] : changed) refresh(watches_.at(watch), name);
}

// The kind of event does not matter: the old entry is dropped and the file looked at afresh, so a
// new, changed or deleted file takes the same path.
void PictureIndex::refresh(const Folder& folder, const std::string& name) {
  const auto known = byName_.find(folder.prefix + name);
  if (known != byName_.end()) {
    // The set finds an entry by its times and name, so it needs the old values, and they must be
    // used before the map entry holding them is erased.
    order_.erase(known->second);
    byName_.erase(known);
  }
  if (std::optional<PictureEntry> entry = statPicture(folder.fd.get(), name, folder.prefix)) {
    order_.insert(*entry);
    const std::string key = entry->name;
    byName_.emplace(key, std::move(*entry));
  }
}

}  // namespace oculatra::web
