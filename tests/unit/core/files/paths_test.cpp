/*
 * Checks when one path counts as lying inside another, and how a path is resolved when its end
 * does not exist yet. The containment table uses paths that need not exist, so links play no part
 * there. The second test resolves root and candidate first and then compares them, the order that
 * lets a link leading out of the root be noticed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/files/paths.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::TempDir;

TEST(PathIsWithin, Cases) {
  struct Case {
    const char* candidate;
    const char* root;
    bool within;
  };
  // Whole components are compared, so /home/ab is outside /home/a. A ".." on either side refuses
  // the pair even where it would resolve to the inside, and "." as a root contains nothing, not
  // even itself.
  const Case cases[] = {
      {"/home/a", "/home/a", true},
      {"/home/a/x/y", "/home/a", true},
      {"/home/ab", "/home/a", false},
      {"/home/a/", "/home/a", true},
      {"/home/a", "/home/a/", true},
      {"/home/a/x", "/home/a///", true},
      {"/home/a/./x", "/home/a", true},
      {"/home/a/x/.", "/home/a", true},
      {"/home/a/../a/x", "/home/a", false},
      {"/home/a/x", "/home/b/../a", false},
      {"./x", ".", false},
      {".", ".", false},
      {"x/y", "x", true},
      {"/anything", "/", true},
      {"/", "/", true},
      {"relative", "/", false},
      {"/Home/a/x", "/home/a", false},
      {"//?/C:/x/y", "C:/x", true},
      {"/home/a\\x", "/home/a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.candidate, c.root), c.within) << c.candidate << " in " << c.root;
  }
}

TEST(CanonicalizeLenient, ResolvesTheExistingPartAndKeepsTheRest) {
  TempDir dir;
  // The temporary folder may itself sit behind a link, so expected paths start from its resolved
  // form.
  fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "root/sub");
  fs::create_directory_symlink(real / "root", real / "via");
  fs::create_directory(real / "outside");
  fs::create_directory_symlink(real / "outside", real / "root/escape");

  EXPECT_EQ(canonicalize_lenient(real / "via/sub"), real / "root/sub");
  // The last two components do not exist yet.
  EXPECT_EQ(canonicalize_lenient(real / "via/sub/new/file.txt"), real / "root/sub/new/file.txt");
  EXPECT_EQ(canonicalize_lenient(real / "via/./sub//x"), real / "root/sub/x");
  EXPECT_EQ(canonicalize_lenient(""), fs::path());
  // A ".." in the missing rest stays, and containment refuses it.
  fs::path dotdot = canonicalize_lenient(real / "root/missing/../sub");
  EXPECT_EQ(dotdot, real / "root/missing/../sub");
  EXPECT_FALSE(path_is_within(dotdot, real / "root"));

  fs::path root = canonicalize_lenient(real / "via");
  EXPECT_TRUE(path_is_within(canonicalize_lenient(real / "via/sub/new.txt"), root));
  // A link inside the root that leads out of it.
  EXPECT_FALSE(path_is_within(canonicalize_lenient(real / "via/escape/f.txt"), root));
}

TEST(CanonicalizeLenient, RelativePathsStartAtTheWorkingFolder) {
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "w");
  fs::path old = fs::current_path();
  fs::current_path(real / "w");
  fs::path got = canonicalize_lenient("./a/b");
  // The working folder belongs to the whole process, so it is restored before the result is
  // checked.
  fs::current_path(old);
  EXPECT_EQ(got, real / "w/a/b");
}
