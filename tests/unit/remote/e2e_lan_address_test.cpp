// The test-only local-network address: only loopback addresses are taken,
// and anything else gives no address rather than the machine's own.
#include <gtest/gtest.h>

#include "src/remote/e2e_lan_address.hpp"

namespace remote = kestrun::remote;

TEST(E2eLanAddress, OnlyLoopbackAddressesAreTaken) {
  struct Case {
    const char* text;
    const char* taken;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.41.7.200", "127.41.7.200"},
      {"::1", "::1"},
      {"", nullptr},
      {"10.0.0.5", nullptr},
      {"192.168.1.20", nullptr},
      {"0.0.0.0", nullptr},
      {"::", nullptr},
      {"fe80::1", nullptr},
      {"::ffff:127.0.0.1", nullptr},
      {"localhost", nullptr},
      {"127.0.0.1:7000", nullptr},
      {" 127.0.0.1", nullptr},
      {"128.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = remote::loopback_address(c.text);
    if (c.taken) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->to_string(), c.taken);
    } else {
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got->to_string();
    }
  }
}

TEST(E2eLanAddress, FinderGivesTheModesPortOrNothing) {
  auto on_loopback = remote::e2e_find_lan_ip("127.3.4.5");
  auto found = on_loopback(48123);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->address().to_string(), "127.3.4.5");
  EXPECT_EQ(found->port(), 48123);

  // A real interface's address is refused: no listener rather than that one.
  EXPECT_FALSE(remote::e2e_find_lan_ip("192.168.0.10")(48123).has_value());
  EXPECT_FALSE(remote::e2e_find_lan_ip("not an address")(0).has_value());
}
