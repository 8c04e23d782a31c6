// Moving the webcam picture to its fixed name on POSIX, where a rename cannot
// cross filesystems and the move is a copy and a removal.
#pragma once

#include <unistd.h>

namespace oculatra::tool {

using RemoveCall = int (*)(const char* path);

// Moves `from` to the free name `to`, across filesystems too; `removeOriginal`
// takes the original away after a complete copy (tests pass one that fails).
// False when the move failed: then the picture keeps its name and no new
// file is left behind.
bool moveFile(const char* from, const char* to, RemoveCall removeOriginal = ::unlink);

}  // namespace oculatra::tool
