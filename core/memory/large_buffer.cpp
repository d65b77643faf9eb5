#include "core/memory/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace kestrun {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void reserve_large(std::string& out, std::size_t bytes) {
  out.reserve(bytes);
  // Only the whole huge pages inside the allocation: its edges may share
  // pages with other allocations.
  auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  auto end = begin + out.capacity();
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

}  // namespace kestrun
