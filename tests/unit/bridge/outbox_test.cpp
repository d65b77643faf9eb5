#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/bridge/outbox.hpp"

using namespace kestrun::shell;

namespace {

// The items of every queued batch, parsed back.
nlohmann::json drain(Outbox& box) {
  nlohmann::json all = nlohmann::json::array();
  for (std::string s = box.take_batch(); !s.empty(); s = box.take_batch()) {
    auto batch = nlohmann::json::parse(s);
    EXPECT_TRUE(batch.is_array());
    for (auto& item : batch) all.push_back(item);
  }
  return all;
}

}  // namespace

TEST(Outbox, EventsAndChannelsKeepOneOrder) {
  int wakes = 0;
  auto box = std::make_shared<Outbox>([&] { ++wakes; });
  Channel ch(7, box->generation(), box);
  EXPECT_TRUE(box->push_event("a", "1"));
  EXPECT_TRUE(ch.send({{"n", 0}}));
  EXPECT_TRUE(box->push_event("b\"x", R"({"k":"v"})"));
  EXPECT_TRUE(ch.send({{"n", 1}}));
  EXPECT_EQ(wakes, 1) << "one wake until the flusher drains";
  auto items = drain(*box);
  EXPECT_EQ(items, nlohmann::json::parse(
                       R"([[1,"a",1],[0,7,{"n":0}],[1,"b\"x",{"k":"v"}],[0,7,{"n":1}]])"));
  EXPECT_TRUE(box->push_event("c", "null"));
  EXPECT_EQ(wakes, 2) << "an empty take re-arms the wake";
}

TEST(Outbox, ReloadEndsOldChannels) {
  auto box = std::make_shared<Outbox>(nullptr);
  Channel old(1, box->generation(), box);
  EXPECT_TRUE(old.send(1));
  uint64_t gen = box->begin_page();
  EXPECT_FALSE(old.send(2));
  EXPECT_TRUE(drain(*box).empty()) << "queued messages of the old page are dropped";
  Channel fresh(1, gen, box);
  EXPECT_TRUE(fresh.send(3));
  EXPECT_EQ(drain(*box), nlohmann::json::parse("[[0,1,3]]"));
  box->close();
  EXPECT_FALSE(fresh.send(4));
  EXPECT_FALSE(box->push_event("e", "1"));
}

TEST(Outbox, InvalidJsonNeverReachesThePage) {
  auto box = std::make_shared<Outbox>(nullptr);
  Channel ch(1, box->generation(), box);
  EXPECT_TRUE(ch.send_json_text("1);alert(1);(1"));
  EXPECT_TRUE(ch.send_json_text("{\"a\":"));
  EXPECT_FALSE(box->push_event("e", "x"));
  // The batch is handed over as a UTF-8 string: bytes that are not UTF-8 stay out.
  EXPECT_TRUE(ch.send_json_text("\"\xff\xfe\""));
  EXPECT_FALSE(box->push_event("e", "[\"\xc3\""));
  EXPECT_TRUE(ch.send_json_text("\"ok\""));
  EXPECT_EQ(drain(*box), nlohmann::json::parse(R"([[0,1,"ok"]])"));

  // Long texts are checked the same way, before and after short ones.
  const std::string long_text = "\"" + std::string(200000, 'x') + "\"";
  EXPECT_TRUE(ch.send_json_text(long_text));
  EXPECT_TRUE(ch.send_json_text("[" + std::string(100000, '1') + ",]"));
  EXPECT_TRUE(ch.send_json_text("\"" + std::string(100000, 'x') + "\xff\""));
  EXPECT_TRUE(ch.send_json_text("\"short\""));
  EXPECT_EQ(drain(*box),
            nlohmann::json::array({nlohmann::json::array({0, 1, long_text.substr(1, 200000)}),
                                   nlohmann::json::array({0, 1, "short"})}));
}

TEST(Outbox, ManyProducersEachStayInOrderAcrossBatches) {
  auto box = std::make_shared<Outbox>(nullptr);
  constexpr int kThreads = 4, kPerThread = 5000;
  std::string pad(300, 'x');  // enough bytes to cut several batches
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Channel ch(uint64_t(t), box->generation(), box);
      for (int i = 0; i < kPerThread; ++i) ch.send({{"n", i}, {"pad", pad}});
    });
  }
  for (auto& t : threads) t.join();
  auto items = drain(*box);
  ASSERT_EQ(items.size(), size_t(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& it : items) {
    int ch = it[1].get<int>();
    EXPECT_EQ(it[2]["n"].get<int>(), next[ch]++);
  }
}

TEST(Outbox, ChannelArgumentsOfACall) {
  auto box = std::make_shared<Outbox>(nullptr);
  Call call;
  call.channel_for = [box](uint64_t id) { return Channel(id, box->generation(), box); };
  auto ch = channel_from_arg(call, nlohmann::json::parse(R"({"__kestrunChannel": 12})"));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->id(), 12u);
  EXPECT_TRUE(ch->send(1));
  EXPECT_FALSE(channel_from_arg(call, nlohmann::json::parse(R"({"__kestrunChannel": -1})")));
  EXPECT_FALSE(channel_from_arg(call, nlohmann::json::parse(R"({"id": 12})")));
  EXPECT_FALSE(channel_from_arg(call, 12));
  EXPECT_FALSE(channel_from_arg(Call{}, nlohmann::json::parse(R"({"__kestrunChannel": 12})")));
}
