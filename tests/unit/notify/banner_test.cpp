// The banner window's size and place, the layout and focus commands, and the
// popup timer that hides a window its page stopped confirming.
#include <gtest/gtest.h>

#include <memory>

#include "src/notify/banner.hpp"
#include "src/notify/centre.hpp"
#include "support/notify_fakes.hpp"

namespace notify = kestrun::notify;
using notify::Placement;
using notify::WorkArea;
using std::chrono::seconds;

namespace {

// Height and width are multiplied by the scale and the window is centred in the work area, with
// half pixels dropped. At scale 2, 532 becomes 1064, 120.5 becomes 241, and x is (3840 - 1064) / 2
// = 1388. At scale 1.25 the width is 665 and x is 867.5, cut to 867.
TEST(NotifyBannerGeometry, SizeAndPlaceOnTheWorkArea) {
  struct Case {
    const char* name;
    WorkArea area;
    double height;
    std::optional<Placement> expected;
  };
  // The height limit is the area's height less 16, but not under 80: 1080 gives 1064, while 60
  // would give 44 and so yields 80. An area narrower than 532 takes its own left edge instead of a
  // negative centring offset. Heights under one pixel give no placement at all.
  const Case cases[] = {
      {"scale 1", {0, 32, 1920, 1048, 1}, 120, Placement{532, 120, 694, 32}},
      {"scale 2, half pixel", {0, 0, 3840, 2160, 2}, 120.5, Placement{1064, 241, 1388, 0}},
      {"scale 1.25", {0, 0, 2400, 1350, 1.25}, 100, Placement{665, 125, 867, 0}},
      {"scale 1.5", {0, 0, 2880, 1620, 1.5}, 100, Placement{798, 150, 1041, 0}},
      {"short work area keeps 80", {0, 0, 1920, 60, 1}, 500, Placement{532, 80, 694, 0}},
      {"tall content stops 16 above the bottom",
       {0, 0, 1920, 1080, 1},
       5000,
       Placement{532, 1064, 694, 0}},
      {"odd pixel dropped", {0, 0, 1921, 1080, 1}, 120, Placement{532, 120, 694, 0}},
      {"narrow work area: left edge", {100, 5, 500, 1080, 1}, 120, Placement{532, 120, 100, 5}},
      {"second monitor", {1920, 0, 1280, 1024, 1}, 50, Placement{532, 50, 2294, 0}},
      {"one pixel", {0, 0, 1920, 1080, 1}, 1, Placement{532, 1, 694, 0}},
      {"below one pixel hides", {0, 0, 1920, 1080, 1}, 0.99, std::nullopt},
      {"zero hides", {0, 0, 1920, 1080, 1}, 0, std::nullopt},
      {"negative hides", {0, 0, 1920, 1080, 1}, -5, std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = notify::banner_geometry(k.area, k.height);
    ASSERT_EQ(got.has_value(), k.expected.has_value()) << k.name;
    // Both sides are empty here, so reading the fields below would dereference an empty optional.
    if (!got) continue;
    EXPECT_EQ(got->width, k.expected->width) << k.name;
    EXPECT_EQ(got->height, k.expected->height) << k.name;
    EXPECT_EQ(got->x, k.expected->x) << k.name;
    EXPECT_EQ(got->y, k.expected->y) << k.name;
  }
}

struct Banner : kestrun_test::FakeNotifyCentre {
  // Folds success and failure into one string, so that a test compares either outcome with a
  // single expectation.
  std::string layout(double height) {
    auto r = notify::notify_layout(*state, height);
    return r ? "ok" : r.error().message;
  }
};

// The two areas adjoin at x = 1920: the point (2000, 500) lies only in the right one and (-5, -5)
// in neither.
const WorkArea kLeft{0, 0, 1920, 1080, 1};
const WorkArea kRight{1920, 0, 1280, 1024, 1};

TEST(NotifyBannerLayout, PicksTheMonitorByMode) {
  struct Case {
    const char* name;
    std::string mode;
    bool main_on_right;
    std::optional<notify::Point> cursor;
    const char* shown;
  };
  const Case cases[] = {
      {"app: the main window's", "app", true, std::nullopt, "show 532x120+2294+0"},
      {"app without main: primary", "app", false, std::nullopt, "show 532x120+694+0"},
      {"cursor on the second monitor", "cursor", false, notify::Point{2000, 500},
       "show 532x120+2294+0"},
      {"cursor off every monitor: primary", "cursor", true, notify::Point{-5, -5},
       "show 532x120+694+0"},
      {"no cursor: primary", "cursor", true, std::nullopt, "show 532x120+694+0"},
  };
  for (const auto& k : cases) {
    // A fresh fixture for each case, since the effects add up over a fixture's life.
    Banner b;
    b.windows->primary = kLeft;
    // Two of the cursor cases also set this and still expect the primary, which shows that cursor
    // mode doesn't fall back to the main window's monitor.
    if (k.main_on_right) b.windows->main_monitor = kRight;
    b.windows->cursor = k.cursor;
    b.windows->all_monitors = {{kLeft, false}, {kRight, false}};
    b.state->monitor = k.mode;
    EXPECT_EQ(b.layout(120), "ok") << k.name;
    // Effects read as width x height + x + y. On the right monitor x is 1920 + (1280 - 532) / 2 =
    // 2294.
    EXPECT_EQ(b.windows->effects(), std::vector<std::string>{k.shown}) << k.name;
  }
}

TEST(NotifyBannerLayout, NoMonitorIsAnErrorAndLeavesTheWindowAlone) {
  Banner b;
  EXPECT_EQ(b.layout(120), "nenhum monitor");
  EXPECT_TRUE(b.windows->effects().empty());
  // A failed layout must not start the popup's time, as no window was shown.
  EXPECT_FALSE(b.state->shown_at.has_value());
}

// One pixel is the smallest height that shows. Hiding through a small height is a success, not an
// error, and clears shown_at so that the timer has nothing left to expire.
TEST(NotifyBannerLayout, ShowingSetsShownAtAndSmallHeightsHide) {
  Banner b;
  b.windows->primary = kLeft;
  EXPECT_EQ(b.layout(1), "ok");
  EXPECT_EQ(b.state->shown_at, b.clock->now());
  EXPECT_EQ(b.layout(0.99), "ok");
  EXPECT_FALSE(b.state->shown_at.has_value());
  EXPECT_EQ(b.windows->effects(), (std::vector<std::string>{"show 532x1+694+0", "hide"}));
}

TEST(NotifyBannerLayout, WindowErrorsAreTheCommandsErrors) {
  Banner b;
  b.windows->open_error = "janela quebrada";
  EXPECT_EQ(b.layout(120), "janela quebrada");
  auto focus = notify::notify_focus(*b.state, true);
  ASSERT_FALSE(focus.has_value());
  EXPECT_EQ(focus.error().message, "janela quebrada");
}

TEST(NotifyBannerLayout, FocusTogglesFocusability) {
  Banner b;
  ASSERT_TRUE(notify::notify_focus(*b.state, true).has_value());
  ASSERT_TRUE(notify::notify_focus(*b.state, false).has_value());
  EXPECT_EQ(b.windows->effects(), (std::vector<std::string>{"focusable true", "focusable false"}));
}

TEST(NotifyPopupTimer, HidesAtTheFirstTickAfterEightSeconds) {
  Banner b;
  b.windows->primary = kLeft;
  ASSERT_EQ(b.layout(120), "ok");
  // Drops the "show" of the layout above, so that the loop can expect no effects.
  b.windows->clear();
  for (int second = 1; second <= 8; ++second) {
    ASSERT_TRUE(b.clock->tick());
    EXPECT_TRUE(b.windows->effects().empty()) << "hidden after " << second << " s";
  }
  // The limit is exclusive: at the eighth tick the window stays, and the ninth hides it.
  ASSERT_TRUE(b.clock->tick());
  EXPECT_EQ(b.windows->effects(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(b.state->shown_at.has_value());
  // Hiding cleared shown_at, so a further tick adds no second "hide" to the list, which isn't
  // cleared in between.
  ASSERT_TRUE(b.clock->tick());
  EXPECT_EQ(b.windows->effects(), std::vector<std::string>{"hide"});  // once
}

TEST(NotifyPopupTimer, AReportEveryTwoSecondsKeepsTheWindow) {
  Banner b;
  b.windows->primary = kLeft;
  ASSERT_EQ(b.layout(120), "ok");
  for (int second = 1; second <= 40; ++second) {
    ASSERT_TRUE(b.clock->tick());
    // Each layout sets shown_at anew, so the window's age stays at two seconds or less, though 40
    // seconds pass in all.
    if (second % 2 == 0) {
      ASSERT_EQ(b.layout(120), "ok");
    }
  }
  for (auto& call : b.windows->effects()) EXPECT_NE(call, "hide");
}

TEST(NotifyPopupTimer, AShownAtInTheFutureIsKept) {
  Banner b;
  b.windows->primary = kLeft;
  ASSERT_EQ(b.layout(120), "ok");
  {
    // The state's mutex is held for the write only; the block ends before popup_tick runs on the
    // same state.
    std::lock_guard lock(b.state->mu);
    b.state->shown_at = b.clock->now() + seconds(60);
  }
  // With shown_at 60 seconds ahead the elapsed time is negative, and that must not count as
  // expired.
  EXPECT_FALSE(notify::popup_tick(*b.state));
}

}  // namespace
