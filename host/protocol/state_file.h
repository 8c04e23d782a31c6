// The host's own small files (what it still owes, the numbers it gave):
// owner-only files in an owner-only directory, replaced whole.
#pragma once

#include <string>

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

}  // namespace oculatra::host
