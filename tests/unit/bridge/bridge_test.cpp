/*
 * Checks how answers, messages and shared state travel between native code and a page. A Resolver
 * gives one answer through its callback, a Channel passes messages to a ChannelSink that can
 * refuse them, and a StateRegistry keeps one object per type. The tests put small recorders at the
 * receiving end and compare what arrives with what the sender was told.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/bridge/bridge.hpp"
#include "shell/bridge/state_registry.hpp"

using namespace kestrun::shell;

namespace {
// Counting the calls shows a second answer or a missing one, which `ok` and `text` alone would
// hide.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};
// The callback keeps a reference, so the Answer must be declared before the Resolver and outlive
// all its copies.
Resolver recording(Answer& a) {
  return Resolver([&a](bool ok, std::string text) {
    ++a.count;
    a.ok = ok;
    a.text = std::move(text);
  });
}
}  // namespace

TEST(Resolver, AnswersExactlyOnceAcrossThreads) {
  Answer a;
  {
    Resolver r = recording(a);
    std::vector<std::thread> threads;
    // Each thread holds its own copy of the Resolver, yet the copies must share one answer. They
    // are gone before the count is read, so a rejection sent on drop would be counted too.
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(a.count, 1);
  EXPECT_TRUE(a.ok);
}

TEST(Resolver, RejectSendsAPlainJsonString) {
  Answer a;
  Resolver r = recording(a);
  EXPECT_TRUE(r.reject("falhou: \"x\""));
  // The late resolve reports false and leaves the recorded text alone.
  EXPECT_FALSE(r.resolve(1));
  EXPECT_EQ(a.text, R"("falhou: \"x\"")");
  EXPECT_FALSE(a.ok);
}

TEST(Resolver, DroppedUnansweredRejects) {
  Answer a;
  { Resolver r = recording(a); }
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("dropped"), std::string::npos);
}

TEST(Channel, SendReportsAGonePage) {
  struct Sink : ChannelSink {
    uint64_t live_generation = 1;
    std::vector<std::string> got;
    bool deliver(uint64_t, uint64_t gen, std::string msg) override {
      if (gen != live_generation) return false;
      got.push_back(std::move(msg));
      return true;
    }
  };
  auto sink = std::make_shared<Sink>();
  // The channel belongs to page generation 1 and passes that number with each message; the sink
  // compares it with the live one.
  Channel ch(7, 1, sink);
  EXPECT_TRUE(ch.send({{"type", "stdout"}}));
  sink->live_generation = 2;  // the page reloaded
  EXPECT_FALSE(ch.send({{"type", "stdout"}}));
  EXPECT_EQ(sink->got.size(), 1u);
  EXPECT_FALSE(Channel().send(1));
}

// A sink without a batch path of its own gets a batch's messages one by one,
// in order, until its page is gone.
TEST(Channel, BatchesReachAPlainSinkMessageByMessage) {
  struct Sink : ChannelSink {
    std::size_t room = 100;
    std::vector<std::string> got;
    bool deliver(uint64_t id, uint64_t, std::string msg) override {
      if (got.size() == room) return false;
      got.push_back(std::to_string(id) + ":" + msg);
      return true;
    }
  };
  auto sink = std::make_shared<Sink>();
  Channel ch(7, 1, sink);
  MessageBatch batch;
  EXPECT_TRUE(ch.send_batch(batch));  // nothing to send
  // The batch takes ready-made JSON text, and end_message() marks where one message stops.
  for (std::string_view m : {R"({"a":1})", R"("")", R"([2,3])"}) {
    batch.text() += m;
    batch.end_message();
  }
  EXPECT_TRUE(ch.send_batch(batch));
  EXPECT_EQ(sink->got, (std::vector<std::string>{R"(7:{"a":1})", R"(7:"")", "7:[2,3]"}));
  // Three messages have arrived already, so the first of the resent batch fits as the fourth and
  // the second is refused. The batch is still whole after its first sending.
  sink->room = 4;  // the page goes after one more message
  EXPECT_FALSE(ch.send_batch(batch));
  EXPECT_EQ(sink->got.size(), 4u);
  EXPECT_FALSE(Channel().send_batch(batch));
}

TEST(StateRegistry, ManageOnceAndNameTheMissingType) {
  StateRegistry reg;
  EXPECT_TRUE(reg.manage(std::make_shared<int>(3)));
  // A type that is already managed keeps its first object, so the 3 below survives.
  EXPECT_FALSE(reg.manage(std::make_shared<int>(4)));
  EXPECT_EQ(reg.state<int>(), 3);
  EXPECT_EQ(reg.try_state<double>(), nullptr);
  try {
    reg.state<std::string>();
    FAIL();
  } catch (const std::logic_error& e) {
    // rfind with position 0 tests for a prefix. The check ends at "std::" because the full name of
    // std::string differs between standard libraries.
    EXPECT_EQ(std::string(e.what()).rfind("state() called before manage() for std::", 0), 0u);
  }
}
