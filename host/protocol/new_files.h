// Files and directories the host makes for its clients, in directories that
// clients choose and that others may be able to write to. One implementation
// per platform (host/posix/, host/win32/).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace oculatra::host {

// Writes `size` bytes into a file of `dir` that did not exist before, trying
// the names that `nextName` gives until one is free. An existing name of any
// kind (a file, a link, even a dangling one) is never written through nor
// replaced. Returns the name used; empty when nothing was saved.
std::string writeNewFile(const std::string& dir, const std::function<std::string()>& nextName,
                         const void* data, std::size_t size);

// A new directory under the system's temporary directory, open to nobody
// else from the moment it exists. Empty on failure.
std::string makePrivateTempDirectory(const std::string& prefix);

}  // namespace oculatra::host
