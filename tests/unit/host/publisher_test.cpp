// The address publisher against a publication server on loopback: signed
// records with exactly one relay URL, sent when the relay is set, again
// after the republish interval, and at once when the relay changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "peer/async/async.hpp"
#include "peer/host/publisher.hpp"
#include "unit/async/loop.hpp"
#include "unit/host/publication_server.hpp"

using namespace kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace host = kestrun::host;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrun_test::Loop;
using kestrun_test::PublicationServer;

namespace {

// The publisher's progress once `done` holds for it.
template <class Done>
asio::awaitable<host::AddressPublisher::Progress> progress_until(host::AddressPublisher& publisher,
                                                                 Done done) {
  auto watch = publisher.progress();
  auto [seen, version] = watch.current();
  auto reached = co_await async::timeout(20s, [&]() -> asio::awaitable<bool> {
    while (!done(seen)) {
      auto next = co_await watch.next(version);
      if (!next) co_return false;
      std::tie(seen, version) = *next;
    }
    co_return true;
  }());
  EXPECT_TRUE(reached && *reached) << "progress: " << seen.attempts << " attempts";
  co_return seen;
}

TEST(AddressPublisher, PublishesSignedRecordsOfOneRelay) {
  Loop loop;
  PublicationServer server(loop.executor());
  auto secret = endpoint::SecretKey::generate();
  Timing timing;  // the record's time-to-live stays 30 s
  timing.record_republish = 200ms;
  auto publisher = host::AddressPublisher::start(loop.executor(), server.url(), secret, timing);
  const std::string first = "http://127.0.0.1:4000/";
  const std::string second = "https://relay.example/";

  auto body = [&]() -> asio::awaitable<void> {
    // Nothing before the first relay, not even after an interval.
    co_await async::sleep(2 * timing.record_republish);
    EXPECT_TRUE(server.requests.current().first.empty());

    publisher->set_relay(first);
    auto got = co_await server.wait_for(2);  // the record, then its republication
    CO_ASSERT_TRUE(got.size() >= 2);
    std::uint64_t last_seq = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].method, "PUT");
      EXPECT_EQ(got[i].target, "/records/" + key_hex(secret.public_key()));
      EXPECT_EQ(got[i].content_type, "application/json");
      auto record = host::verify_record(got[i].body);
      CO_ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(record->key, secret.public_key());
      EXPECT_EQ(record->relay, first);
      EXPECT_EQ(record->ttl_seconds, 30u);
      EXPECT_GT(record->seq, last_seq);
      last_seq = record->seq;
      // Exactly these fields, keys sorted.
      auto json = nlohmann::json::parse(got[i].body);
      std::vector<std::string> keys;
      for (auto& [k, v] : json.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"key", "relay", "seq", "sig", "ttl"}));
    }

    // A new relay goes out in a record of its own.
    publisher->set_relay(second);
    for (std::size_t seen = got.size();;) {
      got = co_await server.wait_for(seen + 1);
      CO_ASSERT_TRUE(got.size() > seen);
      seen = got.size();
      auto record = host::verify_record(got.back().body);
      CO_ASSERT_TRUE(record) << record.error();
      EXPECT_GT(record->seq, last_seq);
      last_seq = record->seq;
      if (record->relay == second) break;
    }
    // (The publisher counts an answer after the server has recorded the
    // request: its own progress is waited for, not read at once.)
    auto progress = co_await progress_until(
        *publisher, [](const host::AddressPublisher::Progress& p) { return p.successes >= 3; });
    EXPECT_EQ(progress.last_error, "");

    // A refusal is reported, and publication goes on.
    server.status = 500;
    progress = co_await progress_until(*publisher, [](const host::AddressPublisher::Progress& p) {
      return !p.last_error.empty();
    });
    EXPECT_EQ(progress.last_error, "publish: the server answered 500");
    publisher->stop();
  };
  loop.run(body());
}

TEST(AddressPublisher, RecordsThatDoNotVerify) {
  auto secret = endpoint::SecretKey::generate();
  host::AddressRecord record{secret.public_key(), "http://127.0.0.1:4000/", 1234, 30};
  auto good = host::record_body(record, secret);
  ASSERT_TRUE(host::verify_record(good));
  EXPECT_EQ(*host::verify_record(good), record);

  auto edited = [&](auto change) {
    auto json = nlohmann::json::parse(good);
    change(json);
    return json.dump();
  };
  auto other = endpoint::SecretKey::generate();
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"relay changed", edited([](auto& j) { j["relay"] = "http://10.0.0.1:4000/"; })},
      {"seq changed", edited([](auto& j) { j["seq"] = 1235; })},
      {"ttl changed", edited([](auto& j) { j["ttl"] = 3000; })},
      {"another key", edited([&](auto& j) { j["key"] = key_hex(other.public_key()); })},
      {"signed by another key", host::record_body(record, other)},
      {"signature missing", edited([](auto& j) { j.erase("sig"); })},
      {"seq as text", edited([](auto& j) { j["seq"] = "1234"; })},
      {"not an object", "[]"},
      {"not JSON", "{"},
  };
  for (auto& c : cases) EXPECT_FALSE(host::verify_record(c.body)) << c.name;
}

}  // namespace
