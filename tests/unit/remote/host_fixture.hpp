// Shared by the host tests: a host in a temporary remote folder on loopback,
// phones as plain endpoints that dial it, and waits for the host's events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "remote/async.hpp"
#include "remote/constants.hpp"
#include "remote/host.hpp"
#include "remote/net.hpp"
#include "remote/proto.hpp"
#include "unit/remote/loop.hpp"

namespace kestrun_test::host_fixture {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace async = kestrun_remote::async;
namespace net = kestrun_remote::net;
namespace host = kestrun_remote::host;
namespace proto = kestrun_remote::proto;
using kestrun_remote::Device;
using kestrun_remote::Timing;
using namespace std::chrono_literals;

struct TempFolder {
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "kestrun-host-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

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

inline Device paired(const net::SecretKey& phone, std::string name = "Pixel") {
  return Device{kestrun_remote::key_hex(phone.public_key()), std::move(name), 1'700'000'000, {}};
}

inline void write_devices(const fs::path& dir, const std::vector<Device>& devices) {
  fs::create_directories(dir);
  ASSERT_TRUE(kestrun_remote::save_devices(dir, devices));
}

// A started host, or a test failure.
inline asio::awaitable<host::Started> start_host(
    const fs::path& dir, std::optional<host::NetOptions> net_options = std::nullopt,
    Timing timing = fast_timing()) {
  auto ex = co_await asio::this_coro::executor;
  host::StartOptions options;
  options.timing = timing;
  auto started = co_await host::start(ex, dir, "Desktop", net::RelaySetting{},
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
  net::SecretKey key = net::SecretKey::generate();
  net::Endpoint endpoint;
  net::Connection connection;
  std::optional<net::BiStream> control;
};

// The phone's connection to the host, or the dial's error.
inline asio::awaitable<kestrun_lib::Result<net::Connection, std::string>> try_dial(Phone& phone,
                                                                                   host::Host& h) {
  auto ex = co_await asio::this_coro::executor;
  if (!phone.endpoint) {
    auto e = net::build_endpoint(ex, {}, {}, phone.key, h.timing);
    if (!e) co_return kestrun_lib::fail(e.error());
    phone.endpoint = std::move(*e);
  }
  co_return co_await phone.endpoint.connect(h.endpoint.loopback_address(), h.endpoint.public_key(),
                                            kestrun_remote::REMOTE_ALPN);
}

inline asio::awaitable<void> dial(Phone& phone, host::Host& h) {
  auto ex = co_await asio::this_coro::executor;
  if (!phone.endpoint) {
    auto e = net::build_endpoint(ex, {}, {}, phone.key, h.timing);
    if (!e) {
      ADD_FAILURE() << "phone endpoint: " << e.error();
      throw CoroutineAssertion{};
    }
    phone.endpoint = std::move(*e);
  }
  auto c = co_await phone.endpoint.connect(h.endpoint.loopback_address(), h.endpoint.public_key(),
                                           kestrun_remote::REMOTE_ALPN);
  if (!c) {
    ADD_FAILURE() << "dial: " << c.error();
    throw CoroutineAssertion{};
  }
  phone.connection = std::move(*c);
}

inline asio::awaitable<void> send_frame(Phone& phone, const proto::Frame& frame) {
  auto r = co_await proto::write_frame(phone.control->send, frame);
  if (!r) {
    ADD_FAILURE() << "write: " << r.error().text;
    throw CoroutineAssertion{};
  }
}

inline proto::Frame request(std::uint64_t id, std::string method,
                            nlohmann::json params = nlohmann::json::object()) {
  return proto::Req{id, std::move(method), std::move(params)};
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
inline asio::awaitable<proto::Frame> read_frame(Phone& phone) {
  auto f = co_await async::timeout(10s, proto::read_frame(phone.control->recv));
  if (!f || !*f || !**f) {
    ADD_FAILURE() << "no frame: "
                  << (!f    ? "timed out"
                      : !*f ? (*f).error().text
                            : std::string("stream ended"));
    throw CoroutineAssertion{};
  }
  co_return std::move(***f);
}

inline asio::awaitable<proto::Res> read_answer(Phone& phone) {
  auto f = co_await read_frame(phone);
  if (!std::holds_alternative<proto::Res>(f)) {
    ADD_FAILURE() << "not an answer: " << proto::encode_frame(f);
    throw CoroutineAssertion{};
  }
  co_return std::get<proto::Res>(f);
}

// Built outside coroutines: GCC 12 mishandles braced temporaries inside them.
inline net::CloseState closed_by_peer(std::uint64_t code, std::string reason) {
  net::CloseState s;
  s.kind = net::CloseState::Kind::PeerApplication;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}

inline asio::awaitable<net::CloseState> wait_closed(const net::Connection& c) {
  auto r = co_await async::timeout(10s, c.closed());
  if (!r) {
    ADD_FAILURE() << "the connection stayed open";
    throw CoroutineAssertion{};
  }
  co_return *r;
}

}  // namespace kestrun_test::host_fixture
