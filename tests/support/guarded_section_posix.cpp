/*
 * Maps two pages and closes the second to all access, with the block's first 784 bytes ending
 * exactly where it starts.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fake_platform.h"

namespace oculatra::testing {

GuardedSection::GuardedSection() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapping_ = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) std::abort();
  unsigned char* base = static_cast<unsigned char*>(mapping_);
  mprotect(base + page, page, PROT_NONE);
  // With 4096-byte pages the block starts at 4096 - 784 = 3312, so its byte 784 is the first that
  // faults.
  block_ = reinterpret_cast<CommandBlock*>(base + page - kClientBytes);
  // A recognisable pattern, so that a write shows.
  std::memset(block_, 0xA5, kClientBytes);
}

GuardedSection::~GuardedSection() {
  munmap(mapping_, 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace oculatra::testing
