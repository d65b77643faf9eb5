// Links planted in the agent folder never take the pins file elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

TEST(SessionPinsLinks, PlantedLinksAreReplacedNeverWrittenThrough) {
  SessionHome home;
  const fs::path outside = home.root / "outside.txt";
  const fs::path pins = home.app_dir() / "session-pins.json";
  struct Case {
    const char* what;
    fs::path link;
  };
  const Case cases[] = {
      // The name the temporary file used to have, known in advance.
      {"temporary", home.app_dir() / ("session-pins.json." + std::to_string(::getpid()) + ".tmp")},
      {"pins file", pins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(outside, "untouched");
    std::error_code ec;
    fs::remove(pins, ec);
    fs::create_directories(home.app_dir());
    fs::create_symlink(outside, c.link);
    ASSERT_TRUE(session_set_pinned("a", SessionSource::App, true));
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_FALSE(fs::is_symlink(pins));
    EXPECT_EQ(read_file(pins), "[\n  \"a\"\n]");
    ASSERT_TRUE(session_set_pinned("a", SessionSource::App, false));
    fs::remove(c.link, ec);
  }
}
