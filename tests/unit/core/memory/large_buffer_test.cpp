#include "core/memory/large_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The hint never changes what the string holds, whatever the size and
// whatever it already held; the whole reserved room is writable.
TEST(LargeBuffer, KeepsTheTextAndGivesTheWholeRoom) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, kHuge - 1, kHuge, 5 * kHuge + 3}) {
    SCOPED_TRACE(bytes);
    std::string out = "{\"messages\":[";
    const std::string head = out;
    kestrun::reserve_large(out, bytes);
    EXPECT_EQ(out, head);
    EXPECT_GE(out.capacity(), bytes);
    out.append(out.capacity() - out.size(), 'x');
    EXPECT_EQ(out.compare(0, head.size(), head), 0);
    EXPECT_EQ(out.back(), 'x');
  }
}

}  // namespace
