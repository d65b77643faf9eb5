// Room for answers of many megabytes (whole transcripts, long outputs).
#pragma once

#include <cstddef>
#include <string>

namespace kestrun {

// Reserves `bytes` in `out` and asks the kernel to back the reserved pages
// with huge pages where it can. Filling fresh memory costs one page fault per
// page touched, and on a busy (or virtualised) machine those faults, not the
// copying, are most of the time an answer of 100 MB takes; huge pages make
// them 512 times fewer. Untouched pages still cost nothing. Only a hint: the
// string behaves the same whether or not the kernel follows it.
void reserve_large(std::string& out, std::size_t bytes);

}  // namespace kestrun
