// The open-file limit raised to the hard limit at start-up.
#include "core/process/file_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

TEST(FileLimit, RaisesTheSoftLimitToTheHardLimit) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  // The soft limit is set to 256 below, so the hard limit must lie clearly above it for a raise to
  // show.
  if (start.rlim_max == RLIM_INFINITY || start.rlim_max < 512) GTEST_SKIP() << "no room to test";
  rlimit lowered = start;
  // Just the soft limit is lowered: an unprivileged process cannot raise a hard limit again.
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(kestrun::file_limit().soft, 256u);

  auto raised = kestrun::raise_file_limit();
  EXPECT_EQ(raised.soft, static_cast<std::uint64_t>(start.rlim_max));
  EXPECT_EQ(raised.hard, static_cast<std::uint64_t>(start.rlim_max));
  EXPECT_EQ(kestrun::file_limit_text(raised), std::to_string(start.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &start);
}
