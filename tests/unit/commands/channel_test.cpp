#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using nlohmann::json;

namespace {
struct ChannelRecordingSink : kestrun::shell::ChannelSink, kestrun::shell::EventSink {
  std::mutex mu;
  std::vector<std::string> lines;
  bool deliver(uint64_t id, uint64_t, std::string msg) override {
    std::lock_guard lock(mu);
    lines.push_back(std::to_string(id) + " " + msg);
    return true;
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu);
    lines.push_back("* " + std::string(event) + " " + payload);
  }
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(window) + " " + std::string(event) + " " + payload);
    return kestrun::Ok{};
  }
};
}  // namespace

TEST(ChannelArguments, BecomeSendersAndEventsReachTheSink) {
  auto sink = std::make_shared<ChannelRecordingSink>();
  Dispatcher d(make_context(nullptr, sink));
  d.wiring().bind(
      "fs_watch",
      [](std::string root, kestrun::shell::Channel on_event, kestrun::shell::EventSink& events) {
        on_event.send(json{{"kind", "create"}, {"paths", {root}}});
        (void)events.emit_to("main", "fs:demo", "1");
        return json{{"watchId", "w1"}};
      },
      "root", "onEvent");
  auto channels = [sink](uint64_t id) -> std::optional<kestrun::shell::Channel> {
    if (id != 7) return std::nullopt;
    return kestrun::shell::Channel(id, 0, sink);
  };
  auto ok = kestrun_test::invoke(d, "fs_watch",
                                 kestrun::shell::CallBody::json(json::parse(
                                     R"({"root": "/r", "onEvent": {"__kestrunChannel": 7}})")),
                                 channels);
  ASSERT_TRUE(ok.ok) << ok.text;
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], R"(7 {"kind":"create","paths":["/r"]})");
  EXPECT_EQ(sink->lines[1], "main fs:demo 1");

  auto unknown = kestrun_test::invoke(d, "fs_watch",
                                      kestrun::shell::CallBody::json(json::parse(
                                          R"({"root": "/r", "onEvent": {"__kestrunChannel": 8}})")),
                                      channels);
  EXPECT_EQ(unknown.text,
            "invalid args `onEvent` for command `fs_watch`: IPC channel 8 is not available");
  auto not_channel = kestrun_test::invoke(
      d, "fs_watch", kestrun::shell::CallBody::json(json::parse(R"({"root": "/r", "onEvent": 8})")),
      channels);
  EXPECT_EQ(not_channel.text,
            "invalid args `onEvent` for command `fs_watch`: invalid type: integer `8`, expected an "
            "IPC channel");
}
