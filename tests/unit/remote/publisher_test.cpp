// The address publisher against a publication server on loopback: signed
// records with exactly one relay URL, sent when the relay is set, again
// after the republish interval, and at once when the relay changes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "remote/async.hpp"
#include "remote/publisher.hpp"
#include "unit/remote/loop.hpp"

using namespace kestrun_remote;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = kestrun_remote::net;
using kestrun_test::Loop;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple an asynchronous call returns its error code beside its value instead of throwing,
// so a closed acceptor or a broken request is an ordinary branch in serve().
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Takes every request (one per connection), records it and answers `status`.
struct PublicationServer {
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  // Port 0 lets the system choose a free port. The acceptor is bound and listening before serve()
  // is started, so url() can read the port back as soon as the constructor returns.
  explicit PublicationServer(asio::any_io_executor ex)
      : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~PublicationServer() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/records";
  }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      beast::tcp_stream stream(std::move(socket));
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      auto [rec, n] = co_await http::async_read(stream, buffer, req, tuple_awaitable);
      if (rec) continue;
      // The status is read anew for each request, so a test can change it between two
      // publications; 11 is Beast's way of writing HTTP/1.1.
      http::response<http::string_body> res{static_cast<http::status>(status.load()), 11};
      res.prepare_payload();
      co_await http::async_write(stream, res, tuple_awaitable);
      // Recorded once answered, so that a waiter sees the publisher's outcome too.
      requests.set([&] {
        // The list is copied, extended and set whole. serve() is the single writer, so no entry is
        // lost between the copy and the set.
        auto list = requests.current().first;
        list.push_back({std::string(req.method_string()), std::string(req.target()),
                        std::string(req[http::field::content_type]), req.body()});
        return list;
      }());
    }
  }
  // Waits until `count` requests have arrived.
  asio::awaitable<std::vector<Request>> wait_for(std::size_t count) {
    // Each round hands next() the version of the list it has just looked at, then takes the new
    // list and version together.
    auto [list, version] = requests.current();
    auto got = co_await async::timeout(20s, [&]() -> asio::awaitable<bool> {
      while (list.size() < count) {
        auto next = co_await requests.next(version);
        if (!next) co_return false;
        std::tie(list, version) = *next;
      }
      co_return true;
    }());
    // A timeout or an ended watch marks the test as failed but still returns the shorter list, so
    // callers must check its size before they index it.
    EXPECT_TRUE(got && *got) << "requests: " << list.size() << " of " << count;
    co_return list;
  }

  tcp::acceptor acceptor;
  std::atomic<unsigned> status{200};
  async::Watch<std::vector<Request>> requests;
};

// The publisher's progress once `done` holds for it.
template <class Done>
asio::awaitable<net::AddressPublisher::Progress> progress_until(net::AddressPublisher& publisher,
                                                                Done done) {
  // The condition is tried on the current progress first, so a state reached before the call
  // counts. When the wait fails, the last progress seen is returned all the same.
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
  auto secret = net::SecretKey::generate();
  Timing timing;  // the record's time-to-live stays 30 s
  timing.record_republish = 200ms;
  auto publisher = net::AddressPublisher::start(loop.executor(), server.url(), secret, timing);
  const std::string first = "http://127.0.0.1:4000/";
  const std::string second = "https://relay.example/";

  auto body = [&]() -> asio::awaitable<void> {
    // Nothing before the first relay, not even after an interval.
    co_await async::sleep(2 * timing.record_republish);
    EXPECT_TRUE(server.requests.current().first.empty());

    publisher->set_relay(first);
    auto got = co_await server.wait_for(2);  // the record, then its republication
    // wait_for may return a short list. The CO_ form is needed because the plain ASSERT macros
    // leave with a return statement, which a coroutine cannot contain.
    CO_ASSERT_TRUE(got.size() >= 2);
    // Carried over from the first relay's records to the second's: the sequence number must rise
    // with each record looked at, whichever relay it names, and the first must be above 0.
    std::uint64_t last_seq = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].method, "PUT");
      EXPECT_EQ(got[i].target, "/records/" + key_hex(secret.public_key()));
      EXPECT_EQ(got[i].content_type, "application/json");
      auto record = net::verify_record(got[i].body);
      CO_ASSERT_TRUE(record) << record.error();
      EXPECT_EQ(record->key, secret.public_key());
      EXPECT_EQ(record->relay, first);
      EXPECT_EQ(record->ttl_seconds, 30u);
      EXPECT_GT(record->seq, last_seq);
      last_seq = record->seq;
      // Exactly these fields, keys sorted.
      auto json = nlohmann::json::parse(got[i].body);
      // nlohmann::json keeps an object sorted by key, so this compares the field names and does
      // not depend on their order in the body.
      std::vector<std::string> keys;
      for (auto& [k, v] : json.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"key", "relay", "seq", "sig", "ttl"}));
    }

    // A new relay goes out in a record of its own.
    publisher->set_relay(second);
    // A republication of the first relay may still arrive after the change, so the newest record
    // is taken until it names the second. With two requests seen, the loop waits for a third; if
    // that still names the first relay, it waits for a fourth.
    for (std::size_t seen = got.size();;) {
      got = co_await server.wait_for(seen + 1);
      CO_ASSERT_TRUE(got.size() > seen);
      seen = got.size();
      auto record = net::verify_record(got.back().body);
      CO_ASSERT_TRUE(record) << record.error();
      EXPECT_GT(record->seq, last_seq);
      last_seq = record->seq;
      if (record->relay == second) break;
    }
    // (The publisher counts an answer after the server has recorded the
    // request: its own progress is waited for, not read at once.)
    auto progress = co_await progress_until(
        *publisher, [](const net::AddressPublisher::Progress& p) { return p.successes >= 3; });
    EXPECT_EQ(progress.last_error, "");

    // A refusal is reported, and publication goes on.
    server.status = 500;
    progress = co_await progress_until(
        *publisher, [](const net::AddressPublisher::Progress& p) { return !p.last_error.empty(); });
    EXPECT_EQ(progress.last_error, "publish: the server answered 500");
    publisher->stop();
  };
  loop.run(body());
}

TEST(AddressPublisher, RecordsThatDoNotVerify) {
  auto secret = net::SecretKey::generate();
  net::AddressRecord record{secret.public_key(), "http://127.0.0.1:4000/", 1234, 30};
  auto good = net::record_body(record, secret);
  // The unchanged body must verify and read back equal, so that a refusal below comes from the
  // change alone.
  ASSERT_TRUE(net::verify_record(good));
  EXPECT_EQ(*net::verify_record(good), record);

  // Each change starts from a fresh parse of the good body and keeps its signature, unless the
  // change erases it.
  auto edited = [&](auto change) {
    auto json = nlohmann::json::parse(good);
    change(json);
    return json.dump();
  };
  auto other = net::SecretKey::generate();
  // The field changes no longer match the old signature. "another key" names a key that did not
  // sign, while "signed by another key" keeps the right key and signs with the wrong one. The last
  // four have a wrong shape.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"relay changed", edited([](auto& j) { j["relay"] = "http://10.0.0.1:4000/"; })},
      {"seq changed", edited([](auto& j) { j["seq"] = 1235; })},
      {"ttl changed", edited([](auto& j) { j["ttl"] = 3000; })},
      {"another key", edited([&](auto& j) { j["key"] = key_hex(other.public_key()); })},
      {"signed by another key", net::record_body(record, other)},
      {"signature missing", edited([](auto& j) { j.erase("sig"); })},
      {"seq as text", edited([](auto& j) { j["seq"] = "1234"; })},
      {"not an object", "[]"},
      {"not JSON", "{"},
  };
  for (auto& c : cases) EXPECT_FALSE(net::verify_record(c.body)) << c.name;
}

}  // namespace
