/*
 * Checks that hashing text at once, in pieces and from a file all agree, with two fixed digests
 * anchoring the one-shot form that the others are compared with.
 */
#include <gtest/gtest.h>

#include "core/files/digest.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Splitting "abc" into "a" and "bc" must not change the digest, so state has to carry over
  // between updates.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(sha256_hex(h.finish()), sha256_hex(std::string_view("abc")));
}

TEST(Sha256, Files) {
  kestrun_test::TempDir dir;
  std::string big(200000, 'k');  // several read chunks
  kestrun_test::write_file(dir / "f", big);
  auto r = file_sha256_hex(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, sha256_hex(std::string_view(big)));
  auto missing = file_sha256_hex(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory);
}
