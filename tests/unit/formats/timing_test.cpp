// The time constants and their scaled copies for tests.
#include "peer/formats/timing.hpp"

#include <gtest/gtest.h>

using kestrun::formats::Timing;
using namespace std::chrono_literals;

namespace {

TEST(RemoteTiming, ScaledCopyKeepsTheDefaults) {
  Timing real;
  EXPECT_EQ(real.idle_timeout, 15s);
  EXPECT_LT(real.keep_alive, real.idle_timeout);
  EXPECT_EQ(real.pairing_window, 180s);
  Timing fast = real.scaled(0.01);
  EXPECT_EQ(fast.idle_timeout, 150ms);
  EXPECT_EQ(fast.request_reply, 1200ms);
  EXPECT_EQ(fast.tunnel_check_sleep, 1ms);  // never below 1 ms
  EXPECT_EQ(real.idle_timeout, 15s);
}

}  // namespace
