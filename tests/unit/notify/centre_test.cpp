// The notification centre: items in, events out, the banner window only
// through its port.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "src/notify/banner.hpp"
#include "src/notify/centre.hpp"
#include "support/notify_fakes.hpp"

namespace notify = kestrun::notify;
using nlohmann::json;

namespace {

struct Centre : kestrun_test::FakeNotifyCentre {
  // Every push made here carries the dark theme, which is why later payloads contain it. A failed
  // ASSERT_TRUE returns from this helper only; the calling test goes on, marked as failed.
  void push(json item, std::optional<std::string> monitor = std::nullopt) {
    auto r = notify::notify_push(*state, events, std::move(item), json{{"dark", true}},
                                 std::move(monitor));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Reads the ids through the public snapshot, so the order checked is the one a page would
  // receive, oldest first.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const json snapshot = json::parse(notify::notify_list(*state));
    for (auto& item : snapshot["items"]) out.push_back(item["id"].get<std::string>());
    return out;
  }
};

// The comparison is on the exact text, so it also fixes the order of the two fields. The theme is
// null until a push brings one.
TEST(NotifyCentre, FirstSnapshotIsEmptyWithNullTheme) {
  Centre c;
  EXPECT_EQ(notify::notify_list(*c.state), R"({"items":[],"theme":null})");
}

// The id must be a string inside an object; a number, a bare string, a missing id and null are all
// refused. The check comes before the window is opened, so a refused item leaves neither a window
// call nor an event.
TEST(NotifyCentre, PushRefusesItemsWithoutStringIdAndBuildsNoWindow) {
  for (json item : {json{{"id", 7}}, json("a"), json{{"key", "k"}}, json(nullptr)}) {
    Centre c;
    auto r = notify::notify_push(*c.state, c.events, item, nullptr, std::nullopt);
    ASSERT_FALSE(r.has_value()) << item;
    EXPECT_EQ(r.error().message, "notificação sem id");
    EXPECT_TRUE(c.windows->calls().empty());
    EXPECT_TRUE(c.events.events().empty());
  }
}

TEST(NotifyCentre, PushFailsWithTheWindowsErrorAndChangesNothing) {
  Centre c;
  c.windows->open_error = "sem janela";
  // Passes "cursor" so that a monitor stored before the window opened would show up below. The
  // window has to open first, and only then may items, theme and monitor change.
  auto r = notify::notify_push(*c.state, c.events, json{{"id", "a"}}, nullptr, "cursor");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "sem janela");
  EXPECT_EQ(notify::notify_list(*c.state), R"({"items":[],"theme":null})");
  EXPECT_EQ(c.state->monitor, "");
}

TEST(NotifyCentre, PushSendsTheSnapshotToTheBannerWindow) {
  Centre c;
  c.push({{"id", "a"}, {"title", "Olá"}});
  auto sent = c.events.events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "notify");
  EXPECT_EQ(sent[0].event, "notify-changed");
  EXPECT_EQ(sent[0].payload, R"({"items":[{"id":"a","title":"Olá"}],"theme":{"dark":true}})");
  // calls() includes "open", which effects() leaves out; that is how building the window is told
  // apart from showing it. Showing is left to the layout command.
  EXPECT_EQ(c.windows->calls(), std::vector<std::string>{"open"});  // built, not shown
}

// The older item with the key is removed and the new one appended, not put in its place: a, x, b
// becomes x, b.
TEST(NotifyCentre, SameKeyKeepsOnlyTheNewerAtTheEnd) {
  Centre c;
  c.push({{"id", "a"}, {"key", "k"}});
  c.push({{"id", "x"}});
  c.push({{"id", "b"}, {"key", "k"}});
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"x", "b"}));
}

// Only a key replaces an earlier item. Two items that both lack one don't count as having the same
// key, even when their ids are equal.
TEST(NotifyCentre, SameIdWithoutKeyKeepsBoth) {
  Centre c;
  c.push({{"id", "a"}});
  c.push({{"id", "a"}});
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"a", "a"}));
}

// The list holds 20 items, and the drop looks for the oldest one that isn't sticky. With items 0
// to 2 sticky, item 3 goes; when all are sticky, the oldest goes anyway, so the limit holds in
// either case.
TEST(NotifyCentre, TheTwentyFirstPushDropsTheOldestThatIsNotSticky) {
  struct Case {
    const char* name;
    std::function<json(int)> sticky;  // the `sticky` value of item i (null: none)
    const char* dropped;
  };
  const Case cases[] = {
      {"none sticky", [](int) { return json(); }, "0"},
      {"three oldest sticky", [](int i) { return json(i < 3); }, "3"},
      {"all sticky", [](int) { return json(true); }, "0"},
      {"sticky as a string", [](int i) { return i == 0 ? json("true") : json(true); }, "0"},
  };
  for (const auto& k : cases) {
    Centre c;
    for (int i = 0; i <= 20; ++i) {
      json item = {{"id", std::to_string(i)}};
      // A null from the case means that the field is left out altogether, not sent as null.
      if (json s = k.sticky(i); !s.is_null()) item["sticky"] = s;
      c.push(item);
    }
    auto ids = c.ids();
    // Ids 0 to 20 are distinct, so 20 left and none equal to the expected one means that exactly
    // this item was dropped.
    EXPECT_EQ(ids.size(), 20u) << k.name;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), k.dropped), 0) << k.name;
    EXPECT_EQ(ids.back(), "20") << k.name;
  }
}

// The text is matched against both id and key: "one" matches by key and "x" by id, and both leave
// the list. Only the first in list order is sent to the main window, after the banner has been
// told of the new list.
TEST(NotifyCentre, OpenTakesEveryMatchSendsTheFirstAndFocusesMain) {
  Centre c;
  c.push({{"id", "one"}, {"key", "x"}});
  c.push({{"id", "keep"}});
  c.push({{"id", "x"}});
  c.events.clear();
  notify::notify_open(*c.state, c.events, "x");
  EXPECT_EQ(c.ids(), std::vector<std::string>{"keep"});
  auto sent = c.events.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, "notify-changed");
  EXPECT_EQ(sent[1].window, "main");
  EXPECT_EQ(sent[1].event, "notify-open");
  // Parsed before comparing, so that the order of the fields in the payload doesn't matter.
  EXPECT_EQ(json::parse(sent[1].payload), (json{{"id", "one"}, {"key", "x"}}));
  EXPECT_EQ(c.windows->effects(), std::vector<std::string>{"focus main"});
}

// With no match there is no "notify-open", yet the unchanged list is sent again and the main
// window still gets the focus.
TEST(NotifyCentre, OpenWithoutMatchStillPublishesAndFocuses) {
  Centre c;
  c.push({{"id", "a"}});
  c.events.clear();
  notify::notify_open(*c.state, c.events, "zzz");
  auto sent = c.events.events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "notify-changed");
  EXPECT_EQ(sent[0].payload, R"({"items":[{"id":"a"}],"theme":{"dark":true}})");
  EXPECT_EQ(c.windows->effects(), std::vector<std::string>{"focus main"});
}

TEST(NotifyCentre, ActionSendsActionAndItemWithoutFocus) {
  Centre c;
  c.push({{"id", "x"}, {"tool", "bash"}});
  c.events.clear();
  notify::notify_action(*c.state, c.events, "x", "approve");
  // Picks the action event by name, leaving aside whatever else the call sends. Unlike opening, an
  // action removes the item without bringing the main window forward.
  auto sent = c.events.named("notify-action");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "main");
  EXPECT_EQ(sent[0].payload, R"({"action":"approve","item":{"id":"x","tool":"bash"}})");
  EXPECT_TRUE(c.windows->effects().empty());
  EXPECT_TRUE(c.ids().empty());
}

// Unlike open and action, a command leaves the item in the list, so several can be sent for it.
// The main window gets the command whole, with fields the centre doesn't interpret, next to a copy
// of the item.
TEST(NotifyCentre, CommandPassesTheWholeCommandAndACopyUntilTheItemIsGone) {
  Centre c;
  c.push({{"id", "x"}, {"n", 1}});
  c.events.clear();
  const json command = {{"id", "x"}, {"kind", "reply"}, {"text", "sim"}};
  ASSERT_TRUE(notify::notify_command(*c.state, c.events, command).has_value());
  auto sent = c.events.events();
  ASSERT_EQ(sent.size(), 1u);  // no "notify-changed"
  EXPECT_EQ(sent[0].window, "main");
  EXPECT_EQ(sent[0].event, "notify-command");
  EXPECT_EQ(sent[0].payload,
            R"({"command":{"id":"x","kind":"reply","text":"sim"},"item":{"id":"x","n":1}})");
  EXPECT_EQ(c.ids(), std::vector<std::string>{"x"});

  // Opening removes the item, so the same command now fails as already closed.
  notify::notify_open(*c.state, c.events, "x");
  auto closed = notify::notify_command(*c.state, c.events, command);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "notificação já fechada");

  // A command without a string id has an error of its own, distinct from that of an id no longer
  // in the list.
  for (json bad : {json{{"id", 1}}, json("x"), json::object()}) {
    auto r = notify::notify_command(*c.state, c.events, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "comando sem id");
  }
}

// A command or feedback that reaches no window fails with the event system's
// text; the other events' failures change nothing.
TEST(NotifyCentre, EventsThatReachNoWindowFailOnlyCommandAndFeedback) {
  Centre c;
  c.push({{"id", "x"}});
  c.events.clear();
  c.events.refuse("main");
  c.events.refuse("notify");
  auto commanded = notify::notify_command(*c.state, c.events, json{{"id", "x"}});
  ASSERT_FALSE(commanded.has_value());
  EXPECT_EQ(commanded.error().message, R"(no window labelled "main")");
  auto fed = notify::notify_feedback(c.events, json{{"sent", true}});
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().message, R"(no window labelled "notify")");
  // The push helper asserts success, so this also shows that a refused "notify-changed" doesn't
  // fail the push. The open below likewise removes "x" although neither window can be reached.
  c.push({{"id", "y"}});
  notify::notify_open(*c.state, c.events, "x");
  EXPECT_EQ(c.ids(), std::vector<std::string>{"y"});
  EXPECT_TRUE(c.events.events().empty());
}

// The item's key equals the command's id, which would be a match for open or dismiss. Commands go
// by id alone, so this one finds nothing.
TEST(NotifyCentre, CommandComparesIdOnlyNotKey) {
  Centre c;
  c.push({{"id", "a"}, {"key", "x"}});
  auto r = notify::notify_command(*c.state, c.events, json{{"id", "x"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "notificação já fechada");
}

// Feedback takes no state: it goes straight to the banner window, whatever items are listed.
TEST(NotifyCentre, FeedbackGoesToTheBannerWindowUnchanged) {
  Centre c;
  ASSERT_TRUE(notify::notify_feedback(c.events, json{{"sent", true}}).has_value());
  auto sent = c.events.events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "notify");
  EXPECT_EQ(sent[0].event, "notify-feedback");
  EXPECT_EQ(sent[0].payload, R"({"sent":true})");
}

TEST(NotifyCentre, MonitorFollowsEveryPushAndFallsBackToApp) {
  Centre c;
  c.push({{"id", "a"}}, "cursor");
  EXPECT_EQ(c.state->monitor, "cursor");
  // A push without a monitor sets "app" again instead of keeping the "cursor" of the push before.
  c.push({{"id", "b"}});
  EXPECT_EQ(c.state->monitor, "app");
}

TEST(NotifyCentre, DismissWithoutDesktopServiceRemovesInAppItems) {
  Centre c;
  c.push({{"id", "a"}, {"key", "k"}});
  c.push({{"id", "b"}});
  c.events.clear();
  // Matches by key here, as open does. Unlike open, a dismissal that removes nothing sends no
  // event.
  notify::notify_dismiss(*c.state, c.events, "k");
  EXPECT_EQ(c.ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(c.events.named("notify-changed").size(), 1u);
  c.events.clear();
  notify::notify_dismiss(*c.state, c.events, "nothing");
  EXPECT_TRUE(c.events.events().empty());  // nothing removed, nothing sent
}

// Records what the centre asks of the desktop's notification service.
class RecordingDesktopNotifications final : public notify::DesktopNotifications {
 public:
  // Records only the item's id; value() gives an empty string when the field is missing. It
  // reports success each time, so notify_native succeeds too.
  kestrun::Result<void> send(const json& item, const std::string&, const std::string&,
                             const std::vector<notify::Button>&) override {
    calls.push_back("send " + item.value("id", std::string()));
    return kestrun::Ok{};
  }
  void close_matching(const std::string& text) override { calls.push_back("close " + text); }
  std::vector<std::string> calls;
};

TEST(NotifyCentre, DismissClosesTheMatchingDesktopNotifications) {
  Centre c;
  auto service = std::make_shared<RecordingDesktopNotifications>();
  // Attaches the same window port again, now together with a desktop service, which the plain
  // fixture lacks.
  c.state->attach({c.windows, service});
  c.push({{"id", "a"}, {"key", "k"}});
  ASSERT_TRUE(notify::notify_native(*c.state, json{{"id", "a"}, {"key", "k"}}, "t", "b", {}));
  notify::notify_dismiss(*c.state, c.events, "k");
  EXPECT_TRUE(c.ids().empty());
  // Closed even when no in-app item matches: the desktop keeps its own list.
  notify::notify_dismiss(*c.state, c.events, "only-on-desktop");
  // "send a" appears once: it comes from notify_native, as the in-app push doesn't go to the
  // desktop service.
  EXPECT_EQ(service->calls,
            (std::vector<std::string>{"send a", "close k", "close only-on-desktop"}));
}

TEST(NotifyCentre, NativeWithoutAServiceSaysThereIsNoBus) {
  Centre c;
  auto r = notify::notify_native(*c.state, json{{"id", "a"}}, "t", "b", {});
  ASSERT_FALSE(r.has_value());
  // Only the start of the message is compared; the detail after the colon is left open.
  EXPECT_TRUE(r.error().message.starts_with("sem barramento da sessão: ")) << r.error().message;
}

// Matches are moved out of the vector and returned in their order, and the rest stays in place. A
// number as id doesn't rule an item out when its key matches, but the bare string "x" is no object
// and so stays, although its text is equal.
TEST(NotifyCentre, TakeMatchingIgnoresNonObjectsAndNonStrings) {
  using ordered = nlohmann::ordered_json;
  std::vector<ordered> items = {ordered("x"), ordered{{"id", 1}, {"key", "x"}},
                                ordered{{"id", "x"}}, ordered{{"key", 3}},
                                ordered{{"id", "y"}, {"key", "x"}}};
  auto taken = notify::take_matching(items, "x");
  EXPECT_EQ(taken, (std::vector<ordered>{ordered{{"id", 1}, {"key", "x"}}, ordered{{"id", "x"}},
                                         ordered{{"id", "y"}, {"key", "x"}}}));
  EXPECT_EQ(items, (std::vector<ordered>{ordered("x"), ordered{{"key", 3}}}));
}

}  // namespace
