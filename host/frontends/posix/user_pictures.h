// Where the real host keeps pictures by default: a folder of the user's own
// pictures directory, which outlives reboots (unlike /tmp).
#pragma once

#include <string>

namespace oculatra::host {

// The pictures directory as the desktop names it: XDG_PICTURES_DIR in
// `configHome`/user-dirs.dirs, else `home`/Pictures.
std::string userPicturesDir(const std::string& home, const std::string& configHome);

// `userPicturesDir()`/Oculatra for this user, made private (0700) when it is
// missing and never removed. Empty, with `why`, when it cannot be made.
std::string defaultHostPicturesDir(std::string& why);

}  // namespace oculatra::host
