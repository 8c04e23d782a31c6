// The host's own small files (what it still owes, the numbers it gave):
// owner-only files in an owner-only directory, replaced whole.
#pragma once

#include <string>

#include "unique_fd.h"

namespace oculatra::host {

// Writes `text` as `name` in `dir` (made, mode 0700, when missing): written
// beside, synced, renamed over the old one, so that a reader sees the old
// text or the new, never a part. False, with `why`, when it failed.
bool writeStateFile(const std::string& dir, const std::string& name, const std::string& text,
                    std::string& why);

// The text of `name` in `dir` into `text` (empty when there is none). False,
// with `why`, when something other than a regular file of ours stands there
// (a FIFO, a directory, a link, a device: never opened so that it could
// block) or it cannot be read.
bool readStateFile(const std::string& dir, const std::string& name, std::string& text,
                   std::string& why);

// A state file kept as a journal: lines appended and synced as changes
// happen, and now and then the whole state written in their place, so that
// a change costs its own line, not the whole state.
class StateJournal {
 public:
  StateJournal(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  // Appends `lines` and syncs them; false, with `why`, when they are not on
  // disk (the file is not a regular one, the disk is full).
  bool append(const std::string& lines, std::string& why);
  // `text` in place of everything before, as writeStateFile() writes it.
  bool replace(const std::string& text, std::string& why);

 private:
  std::string dir_, name_;
  posix::UniqueFd file_;  // open for appending, once it was
};

}  // namespace oculatra::host
