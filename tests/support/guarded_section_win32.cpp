/*
 * Commits two pages and bars access to the second, with the first 784 bytes of the block ending at
 * the boundary and filled with 0xA5.
 */
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "fake_platform.h"

namespace oculatra::testing {

GuardedSection::GuardedSection() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const std::size_t page = info.dwPageSize;
  mapping_ = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (mapping_ == nullptr) std::abort();
  unsigned char* base = static_cast<unsigned char*>(mapping_);
  DWORD previous = 0;
  VirtualProtect(base + page, page, PAGE_NOACCESS, &previous);
  block_ = reinterpret_cast<CommandBlock*>(base + page - kClientBytes);
  std::memset(block_, 0xA5, kClientBytes);
}

GuardedSection::~GuardedSection() {
  // MEM_RELEASE needs a size of 0 and the base address of the allocation, so `mapping_` is kept
  // besides `block_`.
  VirtualFree(mapping_, 0, MEM_RELEASE);
}

}  // namespace oculatra::testing
