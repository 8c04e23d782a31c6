// A connection to one of a camera host's sockets in the user's private
// runtime directory (its live view, its camera channel), made only when the
// socket's peer runs as this user.
#pragma once

#include <string>

#include "unique_fd.h"

namespace oculatra::web {

// `camera`: "" for the default camera. Invalid when no such host runs.
posix::UniqueFd connectToHost(const std::string& camera, const char* name, const char* suffix);

}  // namespace oculatra::web
