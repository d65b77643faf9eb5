// The notification commands as the interface calls them: names, argument
// keys and types, and what a process without a display answers.
#include <gtest/gtest.h>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/notify/state.hpp"
#include "support/notify_fakes.hpp"
#include "tests/unit/commands/harness.hpp"

using namespace kestrun;
using kestrun_test::invoke_json;

namespace {

// The commands together with a state registry and an event sink of their own. The dispatcher works
// on both, so a pushed item lasts from one call to the next and a test can read back the events. A
// new instance starts with an empty list.
struct Commands {
  std::shared_ptr<kestrun::shell::StateRegistry> states =
      std::make_shared<kestrun::shell::StateRegistry>();
  std::shared_ptr<kestrun_test::RecordingSink> events =
      std::make_shared<kestrun_test::RecordingSink>();
  std::shared_ptr<commands::Dispatcher> d;
  Commands() {
    commands::register_managed_states(*states);
    d = commands::Dispatcher::with_all_commands(commands::make_context(states, events));
  }
  // Puts the outcome in front of the text so that one string compare covers both: a success with
  // the text null becomes "ok null", a failure becomes "error " and its message. A call that no
  // command handled fails here, whatever its text.
  std::string call(std::string name, std::string_view args) {
    auto a = invoke_json(*d, std::move(name), args);
    EXPECT_TRUE(a.handled);
    return (a.ok ? "ok " : "error ") + a.text;
  }
};

TEST(NotifyCommands, AnswersAndErrorsThroughTheDispatcher) {
  Commands c;
  struct Case {
    const char* name;
    const char* args;
    const char* answer;
  };
  // The rows run in order on one instance and later ones build on earlier ones. The two refused
  // pushes leave nothing behind: the second notify_list shows item a alone. A null theme passes
  // the argument check, a missing one does not. notify_action finds item a by its key k, not its
  // id. A layout of height 0 succeeds without a monitor, one of 120 needs one.
  const Case cases[] = {
      {"notify_list", "{}", R"(ok {"items":[],"theme":null})"},
      {"notify_push", R"({"item":{"id":1},"theme":null})", "error notificação sem id"},
      {"notify_push", R"({"item":{"id":"a"}})",
       "error invalid args `theme` for command `notify_push`: command notify_push missing "
       "required key theme"},
      {"notify_push", R"({"item":{"id":"a","key":"k"},"theme":{"t":1},"monitor":null})", "ok null"},
      {"notify_list", "{}", R"(ok {"items":[{"id":"a","key":"k"}],"theme":{"t":1}})"},
      {"notify_command", R"({"command":{"id":"a","x":1}})", "ok null"},
      {"notify_command", R"({"command":{"id":"b"}})", "error notificação já fechada"},
      {"notify_command", R"({"command":[]})", "error comando sem id"},
      {"notify_action", R"({"id":"k","action":"approve"})", "ok null"},
      {"notify_open", R"({"id":"k"})", "ok null"},
      {"notify_feedback", R"({"payload":[1,2]})", "ok null"},
      {"notify_layout", R"({"height":120})", "error nenhum monitor"},
      {"notify_layout", R"({"height":0})", "ok null"},
      {"notify_layout", R"({"height":"120"})",
       "error invalid args `height` for command `notify_layout`: invalid type: string \"120\", "
       "expected f64"},
      {"notify_focus", R"({"focus":true})", "ok null"},
      {"notify_dismiss", R"({"id":"zzz"})", "ok null"},
      {"notify_native", R"({"item":{"id":"a"},"title":"t","body":"b","buttons":[["L"]]})",
       "error invalid args `buttons` for command `notify_native`: invalid length 1, expected a "
       "tuple of size 2"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.call(k.name, k.args), k.answer) << k.name << k.args;

  // The caller sent just "k" and the action; the event carries the stored item in full.
  auto action = c.events->named("notify-action");
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0].payload, R"({"action":"approve","item":{"id":"a","key":"k"}})");
  // Three commands were sent. The one for the unknown item b and the one without an id were
  // refused and raised no event.
  EXPECT_EQ(c.events->named("notify-command").size(), 1u);
  EXPECT_TRUE(c.events->named("notify-open").empty());  // already taken by the action
  ASSERT_EQ(c.events->named("notify-feedback").size(), 1u);
  EXPECT_EQ(c.events->named("notify-feedback")[0].payload, "[1,2]");
}

// Compares raw text, not parsed JSON. The keys below are out of alphabetical order at both levels
// (title before id, b before a), so a sorted map anywhere on the way would change the text.
TEST(NotifyCommands, ItemsThemeCommandsAndFeedbackKeepTheKeyOrderAsSent) {
  Commands c;
  auto call = [&](std::string name, std::string args) {
    auto a = kestrun_test::invoke_text(*c.d, std::move(name), std::move(args));
    EXPECT_TRUE(a.ok) << a.text;
    return a.text;
  };
  const std::string item = R"({"title":"t","id":"z","meta":{"b":1,"a":2},"key":"k"})";
  const std::string theme = R"({"mode":"dark","accent":"#ff0","colours":{"b":1,"a":2}})";
  call("notify_push", R"({"item":)" + item + R"(,"theme":)" + theme + "}");
  const std::string snapshot = R"({"items":[)" + item + R"(],"theme":)" + theme + "}";
  EXPECT_EQ(call("notify_list", "{}"), snapshot);
  // How many change events a push raises is left open; the last one must equal what notify_list
  // answers.
  auto changed = c.events->named("notify-changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().payload, snapshot);

  const std::string command = R"({"id":"z","op":"snooze","minutes":5})";
  call("notify_command", R"({"command":)" + command + "}");
  // The event puts the stored item beside the command, command first.
  auto commanded = c.events->named("notify-command");
  ASSERT_EQ(commanded.size(), 1u);
  EXPECT_EQ(commanded[0].payload, R"({"command":)" + command + R"(,"item":)" + item + "}");

  // The payload goes out bare, without the argument's name around it.
  call("notify_feedback", R"({"payload":{"sent":true,"id":"z","at":{"y":1,"x":0}}})");
  auto feedback = c.events->named("notify-feedback");
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].payload, R"({"sent":true,"id":"z","at":{"y":1,"x":0}})");

  // Here the item is named by its id z, where the table test used a key; either finds it. The
  // snooze command before this has not taken the item away.
  call("notify_action", R"({"id":"z","action":"go"})");
  auto action = c.events->named("notify-action");
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0].payload, R"({"action":"go","item":)" + item + "}");
}

// Buttons are left out and the call still gets as far as the bus, so that argument is optional.
// The text after the colon is not compared.
TEST(NotifyCommands, NativeWithoutASessionBusClient) {
  Commands c;
  auto answer = c.call("notify_native", R"({"item":{"id":"a"},"title":"t","body":"b"})");
  EXPECT_TRUE(answer.starts_with("error sem barramento da sessão: ")) << answer;
}

}  // namespace
