// Where the real host keeps what outlives it by default: pictures in a folder
// of the user's own pictures directory (unlike /tmp, it outlives reboots),
// and its state under the user's state directory.
#pragma once

#include <string>

namespace oculatra::host {

// The pictures directory as the desktop names it: XDG_PICTURES_DIR in
// `configHome`/user-dirs.dirs, else `home`/Pictures.
std::string userPicturesDir(const std::string& home, const std::string& configHome);

// `userPicturesDir()`/Oculatra for this user, and in it the folder of camera
// `camera` when it has a name, each made private (0700) when it is missing
// and never removed. Empty, with `why`, when it cannot be made.
std::string defaultHostPicturesDir(const std::string& camera, std::string& why);

// $XDG_STATE_HOME/oculatra, else ~/.local/state/oculatra; a named camera's
// is cameras/`camera` in it. Empty without a home.
std::string hostStateDir(const std::string& camera);

}  // namespace oculatra::host
