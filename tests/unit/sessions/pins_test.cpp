/*
 * Checks how pinning and unpinning session ids changes the JSON list in `session-pins.json`, and
 * how that list is read back. The tests work in a `SessionHome`, call `session_set_pinned` for a
 * source, then compare the file's exact bytes or the result of `read_pins`. Rewriting starts from
 * what the file already holds, so several tests plant content or obstacles first and then pin.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

TEST(SessionPins, WritesTheFileFormat) {
  SessionHome home;
  fs::path pins = home.app_dir() / "session-pins.json";
  ASSERT_TRUE(session_set_pinned("a", SessionSource::App, true));
  EXPECT_EQ(read_file(pins), "[\n  \"a\"\n]");
  ASSERT_TRUE(session_set_pinned("b\"\xC3\xA9", SessionSource::App, true));
  ASSERT_TRUE(session_set_pinned("a", SessionSource::App, true));
  // The quote inside the id is escaped while the two bytes of é stay as raw UTF-8. Pinning "a" a
  // second time neither duplicates it nor moves it.
  EXPECT_EQ(read_file(pins), "[\n  \"a\",\n  \"b\\\"\xC3\xA9\"\n]");
  ASSERT_TRUE(session_set_pinned("a", SessionSource::App, false));
  ASSERT_TRUE(session_set_pinned("b\"\xC3\xA9", SessionSource::App, false));
  EXPECT_EQ(read_file(pins), "[]");
  EXPECT_FALSE(
      fs::exists(home.app_dir() / ("session-pins.json." + std::to_string(getpid()) + ".tmp")));
}

TEST(SessionPins, UnpinningAbsentIdWritesNothing) {
  SessionHome home;
  auto r = session_set_pinned("zz", SessionSource::Windows, false);
  ASSERT_TRUE(r);
  // Unpinning an id that is not there still succeeds, with JSON null as its value.
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_TRUE(fs::is_directory(home.windows_dir()));
  EXPECT_FALSE(fs::exists(home.windows_dir() / "session-pins.json"));
}

TEST(SessionPins, ReadsLooselyAndRewritesClean) {
  SessionHome home;
  fs::path pins = home.app_dir() / "session-pins.json";
  struct Case {
    std::string content;
    std::vector<std::string> read;
  };
  // Non-strings and repeats are dropped from an array. An object, broken JSON, a bare string, an
  // empty file or an invalid byte reads as no pins.
  const std::vector<Case> cases = {
      {R"([1, "a", "a", null, "b"])", {"a", "b"}},
      {R"({"a": 1})", {}},
      {"not json", {}},
      {"\"a\"", {}},
      {"", {}},
      {"[\"\xFF\"]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(pins, c.content);
    EXPECT_EQ(read_pins(home.app_dir()), c.read);
  }
  write_file(pins, R"([1, "a", "a", null, "b"])");
  ASSERT_TRUE(session_set_pinned("c", SessionSource::App, true));
  EXPECT_EQ(read_file(pins), "[\n  \"a\",\n  \"b\",\n  \"c\"\n]");
  // An object counts as an empty list, so the next pin replaces it.
  write_file(pins, "{}");
  ASSERT_TRUE(session_set_pinned("c", SessionSource::App, true));
  EXPECT_EQ(read_file(pins), "[\n  \"c\"\n]");
}

TEST(SessionPins, SourcesHaveTheirOwnFiles) {
  SessionHome home;
  ASSERT_TRUE(session_set_pinned("x", SessionSource::App, true));
  ASSERT_TRUE(session_set_pinned("x", SessionSource::Windows, true));
  EXPECT_EQ(read_pins(home.app_dir()), std::vector<std::string>{"x"});
  EXPECT_EQ(read_pins(home.windows_dir()), std::vector<std::string>{"x"});
}

TEST(SessionPins, Failures) {
  SessionHome home;
  home.drop_windows();
  auto none = session_set_pinned("x", SessionSource::Windows, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no Windows brel folder");
  EXPECT_FALSE(fs::exists(home.root / ".kestrun"));

  write_file(home.app_dir(), "a file in the way");
  auto blocked = session_set_pinned("x", SessionSource::App, true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "File exists (os error 17)");
  EXPECT_EQ(read_file(home.app_dir()), "a file in the way");

  // A failed rename leaves the old file and no temporary behind.
  fs::path dir = home.root / "other";
  home.env.set("KESTRUN_AGENT_DIR", dir.string());
  // A non-empty folder at the pins path lets the temporary be written but makes the rename over it
  // fail.
  fs::create_directories(dir / "session-pins.json" / "occupied");
  auto rename_failed = session_set_pinned("x", SessionSource::App, true);
  ASSERT_FALSE(rename_failed);
  EXPECT_NE(rename_failed.error().message.find("(os error"), std::string::npos);
  // The one entry left is the `session-pins.json` folder itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(SessionPins, SourceNames) {
  EXPECT_EQ(parse_source("app"), SessionSource::App);
  EXPECT_EQ(parse_source("windows"), SessionSource::Windows);
  EXPECT_FALSE(parse_source("App"));
  EXPECT_EQ(source_name(SessionSource::Windows), "windows");
}

}  // namespace
