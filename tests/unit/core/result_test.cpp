/*
 * Checks that Result and CmdResult carry either a value or an error made by fail, using two small
 * functions that fail on request.
 */
#include <gtest/gtest.h>

#include "core/command_error.hpp"
#include "core/result.hpp"

using namespace kestrun;

namespace {
Result<int> half(int n) {
  if (n % 2) return fail("ímpar: " + std::to_string(n));
  return n / 2;
}
CmdResult<void> check(bool ok) {
  if (!ok) return fail(CommandError("não"));
  return {};
}
}  // namespace

TEST(Result, ValueOrError) {
  EXPECT_EQ(*half(4), 2);
  auto r = half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ímpar: 3");
  EXPECT_EQ(half(5).value_or(-1), -1);
}

TEST(Result, SameTypeForValueAndError) {
  // With one type on both sides, fail is what marks a string as the error.
  Result<std::string> ok = std::string("v");
  Result<std::string> bad = fail("e");
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, VoidResult) {
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error().message, "não");
}
