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

PictureIndex::PictureIndex() : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

std::vector<PictureEntry> PictureIndex::newest(const std::string& dir, std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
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

bool PictureIndex::rebuild(const std::string& dir) {
  current_ = false;
  dir_ = dir;
  byName_.clear();
  order_.clear();
  if (inotify_.get() < 0) return false;
  if (watch_ >= 0) inotify_rm_watch(inotify_.get(), watch_);
  // Watched before it is read: a file added meanwhile is in one or the other.
  watch_ = inotify_add_watch(inotify_.get(), dir.c_str(), kEvents);
  if (watch_ < 0) return false;
  takeChanges();  // the events queued for the directory before are stale
  dirFd_ = posix::UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<PictureEntry> all;
  if (dirFd_.get() < 0 || !readPictures(dirFd_.get(), all)) return false;
  for (PictureEntry& entry : all) {
    order_.insert(entry);
    byName_.emplace(entry.name, std::move(entry));
  }
  current_ = true;
  return true;
}

void PictureIndex::takeChanges() {
  alignas(inotify_event) char buffer[64 * 1024];
  std::unordered_set<std::string> changed;
  bool lost = false;
  for (;;) {
    const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) lost = true;
      if (event->wd != watch_) continue;  // a directory watched before
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) lost = true;
      if (event->len > 0) changed.insert(event->name);
    }
  }
  if (lost) {
    current_ = false;
    return;
  }
  if (!current_) return;
  for (const std::string& name : changed) refresh(name);
}

void PictureIndex::refresh(const std::string& name) {
  const auto known = byName_.find(name);
  if (known != byName_.end()) {
    order_.erase(known->second);
    byName_.erase(known);
  }
  if (std::optional<PictureEntry> entry = statPicture(dirFd_.get(), name)) {
    order_.insert(*entry);
    byName_.emplace(name, std::move(*entry));
  }
}

}  // namespace oculatra::web
