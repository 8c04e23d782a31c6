// A secret kept in a file of the user's own: a token, a broker's password.
#pragma once

#include <cstddef>
#include <string>

namespace oculatra::posix {

// The secret in `path`: a regular file of ours with mode 0600 (no link), at
// least `shortest` printable characters without blanks; empty, with `why`
// naming `what`, otherwise.
std::string readSecretFile(const std::string& path, const std::string& what, std::size_t shortest,
                           std::string& why);

}  // namespace oculatra::posix
