// Shared by the host tests: a host in a temporary remote folder on loopback,
// phones as plain endpoints that dial it, and waits for the host's events.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/host/host.hpp"
#include "peer/relays/server.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/relays/relay_fixture.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun_test::host_fixture {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace host = kestrun::host;
using formats::Timing;
using kestrun::devices::Device;
using namespace std::chrono_literals;

// The host's own waits shortened; the endpoint keeps its real idle time-out so
// that a loaded machine does not end connections.
inline Timing fast_timing() {
  Timing t;
  t.drain_limit = 500ms;
  t.control_stream_wait = 400ms;
  t.request_reply = 400ms;
  t.path_sample = 100ms;
  t.file_request_read = 400ms;
  t.file_answer = 400ms;
  return t;
}

inline Device paired(const endpoint::SecretKey& phone, std::string name = "Pixel") {
  return Device{formats::key_hex(phone.public_key()), std::move(name), 1'700'000'000, {}};
}

inline void write_devices(const fs::path& dir, const std::vector<Device>& devices) {
  fs::create_directories(dir);
  ASSERT_TRUE(kestrun::devices::save_devices(dir, devices));
}

// A started host, or a test failure.
inline asio::awaitable<host::Started> start_host(
    const fs::path& dir, std::optional<host::NetOptions> net_options = std::nullopt,
    Timing timing = fast_timing()) {
  auto ex = co_await asio::this_coro::executor;
  host::StartOptions options;
  options.timing = timing;
  auto started = co_await host::start(ex, dir, "Desktop", formats::RelaySetting{},
                                      std::move(net_options), options);
  if (!started) {
    ADD_FAILURE() << "start: " << started.error();
    throw CoroutineAssertion{};
  }
  co_return std::move(*started);
}

// The next event within `limit`, or nullopt.
inline asio::awaitable<std::optional<host::HostEvent>> next_event(
    async::Receiver<host::HostEvent>& events, std::chrono::milliseconds limit = 10s) {
  auto got = co_await async::timeout(limit, events.receive());
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// The next event, which must be of kind E.
template <class E>
asio::awaitable<E> expect_event(async::Receiver<host::HostEvent>& events) {
  auto got = co_await next_event(events);
  if (!got) {
    ADD_FAILURE() << "no event came";
    throw CoroutineAssertion{};
  }
  if (!std::holds_alternative<E>(*got)) {
    ADD_FAILURE() << "another event came first: kind " << got->index();
    throw CoroutineAssertion{};
  }
  co_return std::move(std::get<E>(*got));
}

// The three events of a phone's registration, in their order: the device
// list (its last-seen stamped), the connection, the session list.
inline asio::awaitable<host::event::Connect> expect_registration(
    async::Receiver<host::HostEvent>& events) {
  co_await expect_event<host::event::Devices>(events);
  auto connect = co_await expect_event<host::event::Connect>(events);
  co_await expect_event<host::event::Sessions>(events);
  co_return connect;
}

// A phone: its own endpoint and one connection to the host.
struct Phone {
  endpoint::SecretKey key = endpoint::SecretKey::generate();
  endpoint::Endpoint endpoint;
  endpoint::Connection connection;
  std::optional<endpoint::BiStream> control;
};

// The phone's connection to the host, or the dial's error.
inline asio::awaitable<kestrun::Result<endpoint::Connection, std::string>> try_dial(Phone& phone,
                                                                                    host::Host& h) {
  auto ex = co_await asio::this_coro::executor;
  if (!phone.endpoint) phone.endpoint = kestrun_test::make_endpoint(ex, {}, phone.key, h.timing);
  if (!phone.endpoint) co_return kestrun::fail(std::string("the phone has no endpoint"));
  co_return co_await phone.endpoint.connect(h.endpoint.loopback_address(), h.endpoint.public_key(),
                                            formats::REMOTE_ALPN);
}

inline asio::awaitable<void> dial(Phone& phone, host::Host& h) {
  auto c = co_await try_dial(phone, h);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error();
    throw CoroutineAssertion{};
  }
  phone.connection = std::move(*c);
}

inline asio::awaitable<void> send_frame(Phone& phone, const formats::Frame& frame) {
  auto r = co_await formats::write_frame(phone.control->send, frame);
  if (!r) {
    ADD_FAILURE() << "write: " << r.error().text;
    throw CoroutineAssertion{};
  }
}

inline formats::Frame request(std::uint64_t id, std::string method,
                              nlohmann::json params = nlohmann::json::object()) {
  return formats::Req{id, std::move(method), std::move(params)};
}

// Dials and opens the control stream with a first request.
inline asio::awaitable<void> connect_phone(Phone& phone, host::Host& h,
                                           std::string first_method = "hello") {
  co_await dial(phone, h);
  auto s = co_await phone.connection.open_bi();
  if (!s) {
    ADD_FAILURE() << "open: " << s.error();
    throw CoroutineAssertion{};
  }
  phone.control = std::move(*s);
  co_await send_frame(phone, request(1, std::move(first_method)));
}

// The next frame from the host, or a failure.
inline asio::awaitable<formats::Frame> read_frame(Phone& phone) {
  auto f = co_await async::timeout(10s, formats::read_frame(phone.control->recv));
  if (!f || !*f || !**f) {
    ADD_FAILURE() << "no frame: "
                  << (!f    ? "timed out"
                      : !*f ? (*f).error().text
                            : std::string("stream ended"));
    throw CoroutineAssertion{};
  }
  co_return std::move(***f);
}

inline asio::awaitable<formats::Res> read_answer(Phone& phone) {
  auto f = co_await read_frame(phone);
  if (!std::holds_alternative<formats::Res>(f)) {
    ADD_FAILURE() << "not an answer: " << formats::encode_frame(f);
    throw CoroutineAssertion{};
  }
  co_return std::get<formats::Res>(f);
}

// The keys of a reply or an event's payload, in their order.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Built outside coroutines: GCC 12 mishandles braced temporaries inside them.
inline endpoint::CloseState closed_by_peer(std::uint64_t code, std::string reason) {
  endpoint::CloseState s;
  s.kind = endpoint::CloseState::Kind::PeerApplication;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}

inline asio::awaitable<endpoint::CloseState> wait_closed(const endpoint::Connection& c) {
  auto r = co_await async::timeout(10s, c.closed());
  if (!r) {
    ADD_FAILURE() << "the connection stayed open";
    throw CoroutineAssertion{};
  }
  co_return *r;
}

using HostPtr = std::shared_ptr<host::Host>;
using HostEvents = async::Receiver<host::HostEvent>;

// A host folder with one paired phone. The loop is made before the phone so
// that the phone's connections end before the loop does.
struct OnePhoneHost {
  kestrun_test::TempDir tmp;
  kestrun_test::Loop loop;
  Phone phone;

  explicit OnePhoneHost(std::string name = "Pixel") {
    write_devices(tmp.path(), {paired(phone.key, std::move(name))});
  }

  // Starts the host, runs `body(host, events)`, then shuts the host down and
  // closes the phone's endpoint.
  template <class Body>
  void run(Body body, std::optional<host::NetOptions> net_options = std::nullopt,
           Timing timing = fast_timing()) {
    loop.run([&]() -> asio::awaitable<void> {
      auto started = co_await start_host(tmp.path(), std::move(net_options), timing);
      co_await body(started.host, started.events);
      co_await host::shutdown(started.host);
      co_await phone.endpoint.close();
    }());
  }
};

// Our relay server on loopback, its local-network listener on `lan_ip`, and a
// host in mode "auto" behind it, whose network options are `net` with the
// relay's allow list and addresses.
struct HostBehindRelay {
  kestrun::relays::RelayServer relay;
  host::Started started;
};

inline asio::awaitable<HostBehindRelay> start_behind_relay(const fs::path& dir, const char* lan_ip,
                                                           host::NetOptions net, Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  auto relay = kestrun::relays::start_relay_server(ex, loopback_relay_options(dir, lan_ip));
  if (!relay) {
    ADD_FAILURE() << relay.error();
    throw CoroutineAssertion{};
  }
  net.allow = relay->second;
  net.local_relay = relay->first.local_url();
  net.lan_relay = relay->first.lan_url();
  net.mode = "auto";
  host::StartOptions options;
  options.timing = timing;
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{relay->first.local_url()}, std::nullopt};
  auto started =
      co_await host::start(ex, dir, "Desktop", setting, std::move(net), std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    throw CoroutineAssertion{};
  }
  co_return HostBehindRelay{relay->first, std::move(*started)};
}

}  // namespace kestrun_test::host_fixture
