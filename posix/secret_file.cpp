/*
 * Loads one secret from a file and refuses it unless the file and its contents both pass. The file
 * is opened first and then checked through its descriptor, so a swap of the path in between
 * changes nothing. Each refusal returns an empty string and puts a message in `why` that names the
 * path but not the secret.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "unique_fd.h"

namespace oculatra::posix {

std::string readSecretFile(const std::string& path, const std::string& what, std::size_t shortest,
                           std::string& why) {
  // O_NOFOLLOW makes a symlink fail here, and O_NONBLOCK keeps a FIFO from holding up the open
  // before S_ISREG can refuse it.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    why = "cannot open the " + what + " file " + path;
    return {};
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    why = "the " + what + " file " + path + " must be a file of yours with mode 0600";
    return {};
  }
  char buffer[4096];
  const ssize_t n = read(fd.get(), buffer, sizeof buffer);
  std::string secret(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  // Editors usually end a file with a newline; trailing whitespace is dropped so that it does not
  // become part of the secret.
  while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back()))) {
    secret.pop_back();
  }
  const bool printable = std::all_of(secret.begin(), secret.end(), [](char c) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below ' ') or unsigned.
    // Semicolons and commas are refused too, though the message does not list them.
    return c > ' ' && c < 0x7F && c != ';' && c != ',';
  });
  if (secret.size() < shortest || !printable) {
    why = "the " + what + " in " + path + " must be at least " + std::to_string(shortest) +
          " printable characters, without blanks";
    return {};
  }
  return secret;
}

}  // namespace oculatra::posix
