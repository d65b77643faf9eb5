// The relay service's table of connections not yet past the gate: which
// connection makes room when a source or the whole table is full.
#include "peer/relays/pending.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kestrun::relays::PendingLimits;
using kestrun::relays::PendingTable;

boost::asio::ip::address ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

struct Step {
  std::uint64_t id;
  const char* source;
  std::optional<std::uint64_t> pushed_out;
};

struct PendingCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(RelayPending, WhoMakesRoom) {
  // Three in all, two per source.
  const std::vector<PendingCase> cases = {
      {"a source over its share pushes out its own oldest",
       {{1, "10.0.0.1", {}}, {2, "10.0.0.1", {}}, {3, "10.0.0.1", 1}}},
      {"a full table pushes out the oldest of the busiest source",
       {{1, "10.0.0.2", {}}, {2, "10.0.0.1", {}}, {3, "10.0.0.1", {}}, {4, "10.0.0.3", 2}}},
      {"an IPv6 source counts by its /64",
       {{1, "fd00::1", {}}, {2, "fd00::2", {}}, {3, "fd00::3", 1}}},
      {"other /64s are other sources",
       {{1, "fd00:0:0:1::1", {}}, {2, "fd00:0:0:2::1", {}}, {3, "fd00:0:0:3::1", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTable table(PendingLimits{3, 2});
    for (const auto& step : c.steps)
      EXPECT_EQ(table.add(step.id, ip(step.source)), step.pushed_out);
    EXPECT_LE(table.size(), 3u);
  }
}

TEST(RelayPending, ConnectionsPastTheGateNoLongerCount) {
  PendingTable table(PendingLimits{3, 2});
  EXPECT_EQ(table.add(1, ip("10.0.0.1")), std::nullopt);
  EXPECT_EQ(table.add(2, ip("10.0.0.1")), std::nullopt);
  table.remove(1);  // admitted
  table.remove(7);  // never known
  EXPECT_EQ(table.add(3, ip("10.0.0.1")), std::nullopt);
  EXPECT_EQ(table.size(), 2u);
}

TEST(RelayPending, LimitsFollowTheOpenFileLimit) {
  auto small = kestrun::relays::pending_limits_for(512);
  EXPECT_EQ(small.overall, 64u);
  EXPECT_EQ(small.per_address, 8u);
  auto large = kestrun::relays::pending_limits_for(1 << 20);
  EXPECT_EQ(large.overall, 256u);
  EXPECT_EQ(large.per_address, 32u);
  auto given = kestrun::relays::pending_limits_for(1 << 20, PendingLimits{10, 0});
  EXPECT_EQ(given.overall, 10u);
  EXPECT_EQ(given.per_address, 4u);
}

}  // namespace
