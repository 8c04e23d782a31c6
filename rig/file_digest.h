// A file's SHA-256 as the rig checks what it gathers: the node says it with
// each shot, the coordinator checks each file it fetched against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace oculatra::rig {

struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;  // lowercase hex
};

// Of what `fd` holds from its start; nothing when it cannot be read.
std::optional<FileDigest> digestOf(int fd);

}  // namespace oculatra::rig
