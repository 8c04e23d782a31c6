/*
 * Reads a descriptor from offset 0 to its end in 64 KiB pieces, feeding each to OpenSSL's SHA-256
 * and adding up the bytes, so memory use does not grow with the file. A failed read gives no
 * result rather than the digest of a part.
 */
#include "file_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

namespace oculatra::rig {

std::optional<FileDigest> digestOf(int fd) {
  // The unique_ptr frees the context on each early return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  FileDigest result;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    // pread leaves the descriptor's position alone, so a file just written through `fd` can be
    // digested without rewinding it.
    const ssize_t got = pread(fd, buffer, sizeof buffer, at);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(digest.get(), buffer, static_cast<std::size_t>(got));
    at += got;
    result.bytes += static_cast<std::uint64_t>(got);
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1) return std::nullopt;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: the byte 0xA7 becomes "a7", and 32 bytes become 64 characters.
    result.sha256 += kHex[sum[i] >> 4];
    result.sha256 += kHex[sum[i] & 15];
  }
  return result;
}

}  // namespace oculatra::rig
