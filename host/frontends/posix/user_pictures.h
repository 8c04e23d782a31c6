// Where the real host keeps what outlives it by default: pictures in a folder
// of the user's own pictures directory (unlike /tmp, it outlives reboots),
// and its state under the user's state directory.
#pragma once

#include <string>

namespace oculatra::host {

// The pictures directory as the desktop names it: XDG_PICTURES_DIR in
// `configHome`/user-dirs.dirs, else `home`/Pictures.
std::string userPicturesDir(const std::string& home, const std::string& configHome);

// `userPicturesDir()`/Oculatra for this user, made private (0700) when it is
// missing and never removed. Empty, with `why`, when it cannot be made.
std::string defaultHostPicturesDir(std::string& why);

// $XDG_STATE_HOME/oculatra, else ~/.local/state/oculatra; empty without a home.
std::string hostStateDir();

}  // namespace oculatra::host
