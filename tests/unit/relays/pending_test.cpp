// The relay service's table of connections not yet past the gate: which
// connection makes room when a source or the whole table is full, and that
// the service closes the one pushed out at once.
#include "peer/relays/pending.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "peer/relays/service.hpp"
#include "unit/async/loop.hpp"

namespace {

using namespace std::chrono_literals;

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

// A TCP connection that sends nothing.
class IdleClient {
 public:
  explicit IdleClient(const boost::asio::ip::tcp::endpoint& to)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(to.port());
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~IdleClient() { ::close(fd_); }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

  bool connected() const { return connected_; }
  // Whether the server ended the connection (end of stream or a reset)
  // within `wait`.
  bool ended_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Two pending connections per source: a third idle one from the same source
// pushes out the first, which the service closes then and there rather than
// leaving it to the header deadline (10 s); the other two stay.
TEST(RelayPending, PushedOutConnectionIsClosedAtOnce) {
  kestrun_test::Loop loop;
  kestrun::relays::ServiceOptions options;
  options.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
  options.pending.per_address = 2;
  ASSERT_EQ(options.timing.relay_header, 10s);
  auto service = kestrun::relays::RelayService::spawn(loop.executor(), options);
  ASSERT_TRUE(service) << service.error();
  const auto at = *(*service)->local_address();
  IdleClient first(at), second(at);
  ASSERT_TRUE(first.connected() && second.connected());
  // Both served before the third arrives, in order.
  EXPECT_FALSE(first.ended_within(200ms));
  IdleClient third(at);
  ASSERT_TRUE(third.connected());
  EXPECT_TRUE(first.ended_within(3s)) << "the connection pushed out is still open";
  EXPECT_FALSE(second.ended_within(100ms));
  EXPECT_FALSE(third.ended_within(100ms));
  (*service)->shutdown();
}

}  // namespace
