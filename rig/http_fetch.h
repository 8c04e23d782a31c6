// One file fetched from a node's OculatraWeb over HTTP or HTTPS (the
// system's certificates, the host name checked), streamed to a descriptor.
#pragma once

#include <cstdint>
#include <string>

namespace oculatra::rig {

// GET `url` (http://HOST:PORT/PATH or https://...), with `token` as a bearer
// token when not empty, its body written to `fd` from where it is; at most
// `limit` bytes. False, with `why`, for anything but a whole 200 answer.
bool fetchInto(const std::string& url, const std::string& token, int fd, std::uint64_t limit,
               std::string& why);

}  // namespace oculatra::rig
