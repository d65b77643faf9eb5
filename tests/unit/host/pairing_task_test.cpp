// The host's pairing task on loopback: a pairing endpoint registered like the
// pairing command does it, phones that dial it directly and send their proof,
// and the user's answer given through the PairConfirm reply slot.
#include <gtest/gtest.h>

#include <mutex>

#include "core/files/file_read.hpp"
#include "peer/endpoint/channel_binding.hpp"
#include "peer/pairing/pairing.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/support/log_capture.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::Loop;
using nlohmann::json;
namespace pairing = kestrun::pairing;

namespace {

// A pairing open on the host: its keys, its endpoint's key and address, and
// the sending end of its cancel signal (kept by the host's slot).
struct OpenPairing {
  pairing::PairingKeys keys;
  formats::Key key{};
  endpoint::UdpAddress address;
  std::uint64_t id = 0;
};

pairing::PairingKeys random_keys() {
  pairing::PairingKeys keys;
  formats::random_bytes(keys.secret);
  formats::random_bytes(keys.proof_key);
  return keys;
}

asio::awaitable<OpenPairing> open_pairing(std::shared_ptr<host::Host> h,
                                          std::chrono::milliseconds window) {
  OpenPairing open;
  open.keys = random_keys();
  endpoint::SecretKey secret(open.keys.secret);
  auto endpoint = endpoint::build_endpoint(h->executor, formats::RelaySetting{},
                                           {std::string(formats::PAIR_ALPN)}, secret, h->timing);
  if (!endpoint) {
    ADD_FAILURE() << "pairing endpoint: " << endpoint.error();
    throw kestrun_test::CoroutineAssertion{};
  }
  open.key = endpoint->public_key();
  open.address = endpoint->loopback_address();
  open.id = h->next_pairing_id.fetch_add(1);
  auto [cancel, cancelled] = kestrun::make_oneshot<std::monostate>();
  {
    std::lock_guard lock(h->pairing_mu);
    h->pairing = host::PendingPairingSlot{open.id, std::move(cancel)};
  }
  async::spawn(h->executor,
               host::handle_pairing(h, std::move(*endpoint), open.id, open.keys,
                                    async::Clock::now() + window, std::move(cancelled)));
  co_return open;
}

// A dial to a closed pairing endpoint gives up after the idle time-out.
formats::Timing phone_timing() {
  auto t = fast_timing();
  t.idle_timeout = 3s;
  t.keep_alive = 1s;
  return t;
}

// A phone's pairing connection with its stream open.
struct PairingPhone {
  endpoint::SecretKey key = endpoint::SecretKey::generate();
  endpoint::Endpoint endpoint;
  endpoint::Connection connection;
  std::optional<endpoint::BiStream> stream;
  std::array<std::uint8_t, 32> binding{};
};

asio::awaitable<kestrun::Result<void, std::string>> dial_pairing(PairingPhone& phone,
                                                                 const OpenPairing& open) {
  auto ex = co_await asio::this_coro::executor;
  if (!phone.endpoint)
    phone.endpoint = kestrun_test::make_endpoint(ex, {}, phone.key, phone_timing());
  if (!phone.endpoint) co_return kestrun::fail(std::string("the phone has no endpoint"));
  auto c = co_await phone.endpoint.connect(open.address, open.key, formats::PAIR_ALPN);
  if (!c) co_return kestrun::fail(c.error());
  phone.connection = std::move(*c);
  auto binding = endpoint::channel_binding(phone.connection);
  if (!binding) co_return kestrun::fail(std::string("no channel binding"));
  phone.binding = *binding;
  auto s = co_await phone.connection.open_bi();
  if (!s) co_return kestrun::fail(s.error());
  phone.stream = std::move(*s);
  co_return kestrun::Result<void, std::string>{};
}

std::string good_proof(const PairingPhone& phone, const OpenPairing& open) {
  return formats::to_hex(
      pairing::compute_proof(open.keys.proof_key, phone.binding, phone.key.public_key()));
}

formats::Frame pair_request(std::string method, json params) {
  return formats::Req{7, std::move(method), std::move(params)};
}

asio::awaitable<void> send_request(PairingPhone& phone, formats::Frame frame) {
  auto w = co_await formats::write_frame(phone.stream->send, frame);
  if (!w) {
    ADD_FAILURE() << "write: " << w.error().text;
    throw kestrun_test::CoroutineAssertion{};
  }
}

asio::awaitable<void> pair_with_good_proof(PairingPhone& phone, const OpenPairing& open,
                                           json name) {
  auto dialled = co_await dial_pairing(phone, open);
  CO_ASSERT_TRUE(dialled) << dialled.error();
  json params = {{"proof", good_proof(phone, open)}};
  if (!name.is_null()) params["name"] = name;
  co_await send_request(phone, pair_request("pair", params));
}

asio::awaitable<formats::Res> answer_of(PairingPhone& phone) {
  auto f = co_await async::timeout(10s, formats::read_frame(phone.stream->recv));
  CO_ASSERT_TRUE(f && *f && **f) << "no answer frame";
  auto* res = std::get_if<formats::Res>(&***f);
  CO_ASSERT_TRUE(res) << "not an answer";
  co_return *res;
}

// The next event, skipping Devices (checked where it matters).
template <class E>
asio::awaitable<E> expect_skipping_devices(async::Receiver<host::HostEvent>& events) {
  for (;;) {
    auto got = co_await next_event(events);
    CO_ASSERT_TRUE(got) << "no event came";
    if (std::holds_alternative<host::event::Devices>(*got)) continue;
    CO_ASSERT_TRUE(std::holds_alternative<E>(*got)) << "another event came: " << got->index();
    co_return std::move(std::get<E>(*got));
  }
}

// Waits for the pairing's end and checks that its slot was emptied.
asio::awaitable<std::string> outcome_of(host::Started& started) {
  auto ended = co_await expect_skipping_devices<host::event::PairingEnded>(started.events);
  std::lock_guard lock(started.host->pairing_mu);
  EXPECT_FALSE(started.host->pairing.has_value());
  co_return ended.outcome;
}

std::vector<std::string> ids_of(const std::vector<Device>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

// An allowed phone that was paired before: its entry is replaced and moved to
// the end, with the cleaned name and no lastSeen; the phone learns the host.
TEST(PairingTask, AllowedPhoneIsStoredLastAndLearnsTheHost) {
  Loop loop;
  kestrun_test::TempDir dir;
  PairingPhone phone;
  endpoint::SecretKey other = endpoint::SecretKey::generate();
  Device old_entry = paired(phone.key, "Velho");
  old_entry.last_seen = 1'700'000'500;
  write_devices(dir.path(), {old_entry, paired(other, "Outro")});
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path());
    auto open = co_await open_pairing(started.host, 30s);
    co_await pair_with_good_proof(phone, open, json("  Moto\nG  "));
    auto confirm = co_await expect_event<host::event::PairConfirm>(started.events);
    EXPECT_EQ(confirm.device_id, formats::key_hex(phone.key.public_key()));
    EXPECT_EQ(confirm.name, "MotoG");
    EXPECT_EQ(confirm.check, pairing::check_code(phone.binding, phone.key.public_key()));
    confirm.reply.send(true);

    auto devices = co_await expect_event<host::event::Devices>(started.events);
    CO_ASSERT_EQ(devices.devices.size(), 2u);
    EXPECT_EQ(ids_of(devices.devices),
              (std::vector<std::string>{formats::key_hex(other.public_key()), confirm.device_id}));
    EXPECT_EQ(devices.devices[1].name, "MotoG");
    EXPECT_FALSE(devices.devices[1].last_seen.has_value());
    EXPECT_GT(devices.devices[1].paired_at, old_entry.paired_at);
    EXPECT_EQ(host::list_devices(*started.host), devices.devices);
    auto saved =
        kestrun::devices::parse_devices(*kestrun::read_whole_file(dir.path() / "devices.json"));
    CO_ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, devices.devices);

    auto res = co_await answer_of(phone);
    EXPECT_EQ(res.id, 7u);
    EXPECT_TRUE(res.ok);
    CO_ASSERT_TRUE(res.result);
    EXPECT_EQ(
        formats::encode_frame(res),
        nlohmann::ordered_json({{"t", "res"},
                                {"id", 7},
                                {"ok", true},
                                {"result",
                                 {{"host", formats::key_hex(started.host->endpoint.public_key())},
                                  {"hostName", "Desktop"},
                                  {"net", nullptr},
                                  {"relay", nullptr}}}})
            .dump());
    phone.connection.close(0, "");
    auto outcome = co_await outcome_of(started);
    EXPECT_EQ(outcome, "paired");
    co_await phone.endpoint.close();
    co_await host::shutdown(started.host);
  }());
}

// With the user's own relay server the answer names it, as every object in a
// frame with its keys sorted: the phone gets exactly these bytes.
TEST(PairingTask, TheAnswerNamesTheUsersRelayServer) {
  Loop loop;
  kestrun_test::TempDir dir;
  PairingPhone phone;
  const std::string url = "https://127.0.0.1:9/";  // nothing listens there
  const std::string token(64, 'c');
  formats::RelaySetting users_relay;
  users_relay.value = formats::RelaySetting::Server{url, token};
  host::StartOptions options;
  options.timing = fast_timing();
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started =
        co_await host::start(ex, dir.path(), "Desktop", users_relay, std::nullopt, options);
    CO_ASSERT_TRUE(started) << started.error();
    auto open = co_await open_pairing(started->host, 30s);
    co_await pair_with_good_proof(phone, open, json("Moto"));
    auto confirm = co_await expect_event<host::event::PairConfirm>(started->events);
    confirm.reply.send(true);
    auto body =
        co_await async::timeout(10s, formats::read_body(phone.stream->recv, formats::MAX_FRAME));
    CO_ASSERT_TRUE(body && *body && **body) << "no answer frame";
    EXPECT_EQ(***body, R"({"t":"res","id":7,"ok":true,"result":{"host":")" +
                           formats::key_hex(started->host->endpoint.public_key()) +
                           R"(","hostName":"Desktop","net":null,"relay":{"token":")" + token +
                           R"(","url":")" + url + R"("}}})");
    phone.connection.close(0, "");
    auto outcome = co_await outcome_of(*started);
    EXPECT_EQ(outcome, "paired");
    co_await phone.endpoint.close();
    co_await host::shutdown(started->host);
  }());
}

// Every way a pairing ends without a stored phone that still answers it.
TEST(PairingTask, RefusalsAnswerAndStoreNothing) {
  enum class How { Declined, SlotDropped, SaveFails };
  struct Case {
    How how;
    std::string error_prefix;
  } cases[] = {
      {How::Declined, "refused"},
      {How::SlotDropped, "refused"},
      {How::SaveFails, "o computador não conseguiu guardar o aparelho: "},
  };
  for (const auto& c : cases) {
    Loop loop;
    kestrun_test::TempDir dir;
    PairingPhone phone;
    endpoint::SecretKey other = endpoint::SecretKey::generate();
    write_devices(dir.path(), {paired(other)});
    loop.run([&]() -> asio::awaitable<void> {
      auto started = co_await start_host(dir.path());
      if (c.how == How::SaveFails) {
        // A folder in the file's place: the atomic rename cannot replace it,
        // whoever runs the test.
        fs::remove(dir.path() / "devices.json");
        fs::create_directories(dir.path() / "devices.json" / "in-the-way");
      }
      auto open = co_await open_pairing(started.host, 30s);
      co_await pair_with_good_proof(phone, open, json(nullptr));
      auto confirm = co_await expect_event<host::event::PairConfirm>(started.events);
      EXPECT_EQ(confirm.name, "Celular");
      if (c.how == How::Declined) confirm.reply.send(false);
      if (c.how == How::SlotDropped) confirm.reply = {};
      if (c.how == How::SaveFails) confirm.reply.send(true);
      auto res = co_await answer_of(phone);
      EXPECT_FALSE(res.ok);
      CO_ASSERT_TRUE(res.error);
      EXPECT_TRUE(res.error->starts_with(c.error_prefix)) << *res.error;
      if (c.how == How::SaveFails) {
        EXPECT_GT(res.error->size(), c.error_prefix.size());
      }
      phone.connection.close(0, "");
      // No Devices event comes before the end.
      auto ended = co_await expect_event<host::event::PairingEnded>(started.events);
      EXPECT_EQ(ended.outcome, "refused");
      EXPECT_EQ(ids_of(host::list_devices(*started.host)),
                (std::vector<std::string>{formats::key_hex(other.public_key())}));
      co_await phone.endpoint.close();
      co_await host::shutdown(started.host);
    }());
  }
}

// Five failed connections end the pairing; the ones with a readable but wrong
// proof (or the wrong method) are logged, the malformed ones are not; a sixth
// connection finds no pairing.
TEST(PairingTask, FiveBadConnectionsUseUpTheAttempts) {
  Loop loop;
  kestrun_test::TempDir dir;
  kestrun_test::LogCapture logs;
  enum class Send { WrongProof, HelloWithGoodProof, OddLength, ShortProof, EventFrame };
  struct Case {
    Send send;
    bool logged;
  } cases[] = {
      {Send::WrongProof, true}, {Send::HelloWithGoodProof, true}, {Send::OddLength, false},
      {Send::ShortProof, true}, {Send::EventFrame, false},
  };
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path());
    auto open = co_await open_pairing(started.host, 60s);
    for (const auto& c : cases) {
      PairingPhone phone;
      auto dialled = co_await dial_pairing(phone, open);
      CO_ASSERT_TRUE(dialled) << dialled.error();
      const std::string good = good_proof(phone, open);
      formats::Frame frame = pair_request("pair", {{"proof", std::string(64, 'a')}});
      if (c.send == Send::HelloWithGoodProof) frame = pair_request("hello", {{"proof", good}});
      if (c.send == Send::OddLength) frame = pair_request("pair", {{"proof", good.substr(1)}});
      if (c.send == Send::ShortProof) frame = pair_request("pair", {{"proof", good.substr(2)}});
      if (c.send == Send::EventFrame) frame = formats::Evt{"pair", {{"proof", good}}};
      co_await send_request(phone, frame);
      auto state = co_await wait_closed(phone.connection);
      EXPECT_EQ(state, closed_by_peer(403, "no")) << static_cast<int>(c.send);
      auto lines = logs.take(host::LOG_TARGET, kestrun::log::Level::warn);
      if (c.logged) {
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"remote: pairing attempt without a valid proof"}))
            << static_cast<int>(c.send);
      } else {
        EXPECT_TRUE(lines.empty()) << static_cast<int>(c.send);
      }
      co_await phone.endpoint.close();
    }
    auto outcome = co_await outcome_of(started);
    EXPECT_EQ(outcome, "attempts");
    PairingPhone sixth;
    auto refused = co_await dial_pairing(sixth, open);
    EXPECT_FALSE(refused);
    co_await sixth.endpoint.close();
    EXPECT_TRUE(host::list_devices(*started.host).empty());
    co_await host::shutdown(started.host);
  }());
}

// The user does not answer within the window: the phone gets no answer.
TEST(PairingTask, NoAnswerWithinTheWindowExpires) {
  Loop loop;
  kestrun_test::TempDir dir;
  PairingPhone phone;
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path());
    auto open = co_await open_pairing(started.host, 4s);
    co_await pair_with_good_proof(phone, open, json("Moto"));
    auto confirm = co_await expect_event<host::event::PairConfirm>(started.events);
    auto outcome = co_await outcome_of(started);
    EXPECT_EQ(outcome, "expired");
    auto f = co_await async::timeout(10s, formats::read_frame(phone.stream->recv));
    CO_ASSERT_TRUE(f);
    EXPECT_FALSE(*f && **f) << "an answer frame came";
    confirm.reply.send(true);  // too late: nothing is stored
    EXPECT_TRUE(host::list_devices(*started.host).empty());
    co_await phone.endpoint.close();
    co_await host::shutdown(started.host);
  }());
}

// A phone that got its success answer but keeps the connection open past the
// deadline: the device is saved, so the pairing ends "paired"; the deadline
// only cuts the wait for the phone to close.
TEST(PairingTask, DeadlineDuringTheCloseWaitKeepsThePairing) {
  Loop loop;
  kestrun_test::TempDir dir;
  PairingPhone phone;
  auto timing = fast_timing();
  timing.pairing_close_wait = 30s;
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path(), std::nullopt, timing);
    auto open = co_await open_pairing(started.host, 5s);
    co_await pair_with_good_proof(phone, open, json("Moto"));
    auto confirm = co_await expect_event<host::event::PairConfirm>(started.events);
    confirm.reply.send(true);
    auto res = co_await answer_of(phone);
    EXPECT_TRUE(res.ok);
    // The phone stays silent; the window ends during the close wait.
    auto outcome = co_await outcome_of(started);
    EXPECT_EQ(outcome, "paired");
    EXPECT_EQ(ids_of(host::list_devices(*started.host)),
              (std::vector<std::string>{formats::key_hex(phone.key.public_key())}));
    co_await phone.endpoint.close();
    co_await host::shutdown(started.host);
  }());
}

// A cancel reports "cancelled" once (from cancel_pairing); a pairing whose slot
// was taken by a newer one ends without a report of its own.
TEST(PairingTask, CancelAndReplacement) {
  Loop loop;
  kestrun_test::TempDir dir;
  loop.run([&]() -> asio::awaitable<void> {
    auto started = co_await start_host(dir.path());
    auto first = co_await open_pairing(started.host, 60s);
    host::cancel_pairing(*started.host);
    auto ended = co_await expect_event<host::event::PairingEnded>(started.events);
    EXPECT_EQ(ended.outcome, "cancelled");

    // The second pairing's slot is replaced (its signal dropped) by a third.
    auto second = co_await open_pairing(started.host, 60s);
    auto third = co_await open_pairing(started.host, 60s);
    // The ended pairings close their endpoints: a phone soon finds neither.
    std::array<const OpenPairing*, 2> gone{&first, &second};
    for (const auto* pairing : gone) {
      bool closed = false;
      for (int tries = 0; tries < 20 && !closed; ++tries) {
        PairingPhone phone;
        auto dial = co_await dial_pairing(phone, *pairing);
        closed = !dial;
        co_await phone.endpoint.close();
      }
      EXPECT_TRUE(closed);
    }
    auto late = co_await next_event(started.events, 300ms);
    EXPECT_FALSE(late) << "the replaced pairing reported";
    {
      std::lock_guard lock(started.host->pairing_mu);
      CO_ASSERT_TRUE(started.host->pairing);
      EXPECT_EQ(started.host->pairing->number, third.id);
    }
    co_await host::shutdown(started.host);
    auto last = co_await expect_event<host::event::PairingEnded>(started.events);
    EXPECT_EQ(last.outcome, "cancelled");
  }());
}

}  // namespace
