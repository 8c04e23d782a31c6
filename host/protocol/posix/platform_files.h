// How a host holds its files on POSIX: by descriptors. A download goes into a
// file without a name, and the output directory is held open and known by
// its device and inode, so that one swapped for another is noticed.
#pragma once

#include <sys/types.h>

#include "unique_fd.h"

namespace oculatra::host {

// An open file with a picture's bytes on their way.
using HeldFile = posix::UniqueFd;

struct DirectoryHold {
  posix::UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

}  // namespace oculatra::host
