/*
 * Folders are walked breadth-first from the root: found ones join the back of the queue, next()
 * takes the front, and takeEnded() closes the walk.
 */
#include "card_listing.h"

namespace oculatra::gphoto2 {

void CardListing::start() {
  *this = CardListing();
  left_.push_back({"/", 0});
  folders_ = 1;
  running_ = true;
}

std::string CardListing::next() {
  if (left_.empty()) return {};
  Folder folder = std::move(left_.front());
  left_.pop_front();
  depth_ = folder.depth;
  return folder.path;
}

void CardListing::folderFound(const std::string& path) {
  if (depth_ + 1 > kMaxDepth || folders_ >= kMaxFolders) {
    whole_ = false;
    return;
  }
  ++folders_;
  left_.push_back({path, depth_ + 1});
}

void CardListing::fileFound(const std::string& path, std::int64_t time) {
  ++files_;
  if (time > newest_.time) newest_ = {time, {}};
  if (time == newest_.time) newest_.paths.push_back(path);
}

bool CardListing::takeEnded() {
  // The queue is already empty while the last folder's answer is coming in, so ask only after that
  // answer has ended.
  if (!running_ || !left_.empty()) return false;
  running_ = false;
  return true;
}

}  // namespace oculatra::gphoto2
