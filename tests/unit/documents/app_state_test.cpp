/*
 * Checks that one text is saved to and loaded from state.json in the folder named by
 * KESTRUN_STATE_DIR. Loading gives null before the first save and the exact text afterwards,
 * whether or not it is JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/documents/app_state.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::documents::state;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;
namespace fs = std::filesystem;

TEST(AppState, LoadBeforeSaveAndRoundTrips) {
  TempDir dir;
  ScopedEnv env;
  // Two missing levels, which the first save has to create.
  env.set("KESTRUN_STATE_DIR", (dir / "not/yet").string());
  auto none = app_state_load();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  // The empty text must come back as an empty string, not as null.
  for (const std::string text : {"{}", "", "not json at all", R"({"prefs":{"x":"é"}})"}) {
    ASSERT_TRUE(app_state_save(text)) << text;
    auto back = app_state_load();
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->is_string());
    EXPECT_EQ(*back, text);
  }
  EXPECT_EQ(read_file(dir / "not/yet/state.json"), R"({"prefs":{"x":"é"}})");
}

TEST(AppState, Failures) {
  TempDir dir;
  ScopedEnv env;
  env.set("KESTRUN_STATE_DIR", dir.path().string());
  fs::path file = dir / "state.json";
  // The byte 0xff occurs nowhere in valid UTF-8.
  write_file(file, "ok\xff");
  auto bad = app_state_load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, file.string() + ": stream did not contain valid UTF-8");

  // The folder cannot be created: the earlier file is untouched.
  write_file(dir / "blocker", "x");
  // The parent is a regular file, so creating the folder fails with ENOTDIR, 20 on Linux.
  env.set("KESTRUN_STATE_DIR", (dir / "blocker/sub").string());
  auto failed = app_state_save("{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            (dir / "blocker/sub/state.json").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(read_file(dir / "blocker"), "x");
}
