// The host on loopback: its identity and device files, admission with its
// close codes, the order of its events, requests answered by the test in the
// application's place, broadcasts to slow phones, and shutdown.
#include "peer/host/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/files/file_read.hpp"
#include "unit/core/log/log_test_util.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/support/log_capture.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::Loop;
using nlohmann::json;

namespace {

// Runs a host on loopback while the test plays both the phone and the application. A test
// coroutine dials with Phone endpoints, takes the host's events from a channel and answers Request
// events through their reply slots, so both ends advance in one sequence. What the host knows at
// start comes from host.key and devices.json in a temporary directory, which therefore have to be
// written before it starts. Events must be consumed in the order the host sends them, because
// expect_event takes the next one and does not search. Some tests also reach into the host's own
// tables, under its mutexes, to create states that are hard to time from outside.
void write_text(const fs::path& path, std::string_view text) {
  // An ofstream does not create missing folders, so the parent is made first; a folder that
  // already exists is no error.
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // host can read the whole text straight away.
  std::ofstream(path, std::ios::binary) << text;
}

// Starts a host in `dir` and stops it again; the start's error, or the host
// key's public half.
kestrun::Result<formats::Key, std::string> start_once(const fs::path& dir,
                                                      std::string name = "Desktop",
                                                      std::string* cleaned = nullptr) {
  // Every call has its own loop and ends with a shutdown, so two calls on the same directory
  // behave like a restart of the host.
  Loop loop;
  return loop.run([&]() -> asio::awaitable<kestrun::Result<formats::Key, std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto started = co_await host::start(ex, dir, name, formats::RelaySetting{}, std::nullopt);
    // On failure there is no host to shut down, and `cleaned` keeps whatever the caller had in it.
    if (!started) co_return kestrun::fail(started.error());
    auto key = started->host->endpoint.public_key();
    if (cleaned) *cleaned = started->host->name;
    co_await host::shutdown(started->host);
    co_return key;
  }());
}

TEST(RemoteHost, HostKeyIsMadePrivateAndReused) {
  kestrun_test::TempDir tmp;
  auto first = start_once(tmp.path());
  ASSERT_TRUE(first) << first.error();
  auto text = kestrun::read_whole_file(tmp.path() / "host.key");
  ASSERT_TRUE(text);
  // 32 key bytes written as two hex digits each, with no line end.
  ASSERT_EQ(text->size(), 64u);
  EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
  struct stat st {};
  ASSERT_EQ(stat((tmp.path() / "host.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 leaves reading and writing to the owner
  // and nothing to group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The second start finds the file of the first. Equal public keys show that it was read back and
  // not replaced by a new key.
  auto second = start_once(tmp.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
}

TEST(RemoteHost, HostKeyTextsAcceptedAndRefused) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected key is derived straight from the digits, without the host. The span points into
  // the temporary that decode_hex returns, which lives until the end of this full expression, so
  // the key has to be built and used within it.
  const formats::Key expected =
      endpoint::SecretKey(std::span<const std::uint8_t, 32>(formats::decode_hex(hex)->data(), 32))
          .public_key();
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The two wrong lengths are even, so they are well-formed hex of 31 and 33 bytes and must fail
  // on size. The last case keeps 64 characters and must fail on its final digit.
  for (const Case& c :
       {Case{"upper case", upper, true}, Case{"line end", hex + "\n", true},
        Case{"62 digits", hex.substr(0, 62), false}, Case{"66 digits", hex + "ab", false},
        Case{"not hex", hex.substr(0, 63) + "g", false}}) {
    SCOPED_TRACE(c.name);
    kestrun_test::TempDir tmp;
    write_text(tmp.path() / "host.key", c.text);
    auto r = start_once(tmp.path());
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r);
      // The error is the path and a fixed text; it does not repeat the content of the key file.
      EXPECT_EQ(r.error(), (tmp.path() / "host.key").string() + ": not a key");
    }
  }
}

TEST(RemoteHost, DevicesFileAndName) {
  kestrun_test::TempDir tmp;
  // An empty file is not taken as an empty list: it is not valid JSON, so the start fails. The
  // empty list is written "[]", as the later starts here use it.
  write_text(tmp.path() / "devices.json", "");
  auto r = start_once(tmp.path());
  ASSERT_FALSE(r);
  const std::string prefix = (tmp.path() / "devices.json").string() + ": ";
  // rfind with position 0 matches at the start of the text or not at all, which makes it a prefix
  // test.
  EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), prefix.size()) << "the parser's text is missing";

  write_text(tmp.path() / "devices.json", "[]");
  std::string name;
  // These four characters are all control characters, so cleaning leaves nothing and the default
  // name is used.
  ASSERT_TRUE(start_once(tmp.path(), "\x01\x02\x7f\t", &name));
  EXPECT_EQ(name, "Celular");
  // A name of 50 characters is cut to 40.
  ASSERT_TRUE(start_once(tmp.path(), std::string(50, 'x'), &name));
  EXPECT_EQ(name, std::string(40, 'x'));
}

// An unpaired phone is refused before any id or event, and the refusal is in
// app.log; a paired one that opens no stream is closed with 400. Neither uses
// a connection id.
TEST(RemoteHost, AdmissionRefusals) {
  logx_test::GlobalSink log;
  kestrun_test::TempDir tmp;
  Loop loop;  // before the phones: their connections go first
  Phone paired_phone;
  write_devices(tmp.path(), {paired(paired_phone.key)});
  loop.run([&]() -> asio::awaitable<void> {
    auto [h, events] = co_await start_host(tmp.path());

    // The refusal may overtake the end of the stranger's handshake.
    Phone stranger;
    // Both outcomes are valid: either the dial succeeds and the close arrives afterwards, or the
    // dial itself fails with the close reason in its error text.
    auto refused = co_await try_dial(stranger, *h);
    if (refused) {
      EXPECT_EQ(co_await wait_closed(*refused), closed_by_peer(403, "unpaired"));
    } else {
      EXPECT_NE(refused.error().find("unpaired"), std::string::npos) << refused.error();
    }

    co_await dial(paired_phone, *h);  // and opens nothing
    EXPECT_EQ(co_await wait_closed(paired_phone.connection), closed_by_peer(400, "no stream"));
    EXPECT_FALSE(co_await next_event(events, 200ms)) << "a refused phone made an event";

    // The same phone comes back after its refusal, so a 400 leaves no lasting mark on the device.
    // Session 1 below shows that the count had not moved.
    co_await connect_phone(paired_phone, *h);
    co_await expect_event<host::event::Devices>(events);
    auto connect = co_await expect_event<host::event::Connect>(events);
    EXPECT_EQ(connect.session, 1u);
    co_await host::shutdown(h);
    co_await stranger.endpoint.close();
    co_await paired_phone.endpoint.close();
  }());
  std::vector<json> refusals;
  for (const auto& line : logx_test::lines_of(log.flushed_log())) {
    auto record = json::parse(line);
    // The sink is global and collects records from other areas too. Anything further that reached
    // the file under the host's target would break the count of one below.
    if (record["area"] == host::LOG_TARGET) refusals.push_back(record);
  }
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0]["level"], "warn");
  EXPECT_EQ(refusals[0]["message"], "remote: refused a key that is not on the list");
}

// The device vanishes after the key check and before registration: 410, but
// the connection is still reported.
TEST(RemoteHost, RevokedDuringRegistration) {
  OnePhoneHost fixture;
  auto& phone = fixture.phone;
  auto timing = fast_timing();
  // The test waits 300 ms before it opens the stream. With a short limit the host could close with
  // 400 "no stream" first and the 410 path would not be reached.
  timing.control_stream_wait = 10s;
  fixture.run(
      [&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
        co_await dial(phone, *h);
        co_await async::sleep(300ms);  // lets the host pass its key check
        {
          // The inner block ends the lock before the next co_await, so the coroutine is not
          // suspended while it holds the host's mutex.
          std::lock_guard lock(h->devices_mu);
          h->devices.clear();
        }
        auto s = co_await phone.connection.open_bi();
        CO_ASSERT_TRUE(s);
        phone.control = std::move(*s);
        // The host closes as soon as the stream opens, so the rest of the frame
        // may find the connection closed: only the close is the answer here.
        (void)co_await formats::write_frame(phone.control->send, request(1, "hello"));
        EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(410, "revoked"));
        // The last-seen step still runs; it finds no entry to stamp.
        auto devices = co_await expect_event<host::event::Devices>(events);
        EXPECT_TRUE(devices.devices.empty());
        // The sequence goes from Connect through Sessions to Close with no Request between, so the
        // "hello" of a revoked phone does not reach the application.
        auto connect = co_await expect_event<host::event::Connect>(events);
        co_await expect_event<host::event::Sessions>(events);
        auto close = co_await expect_event<host::event::Close>(events);
        EXPECT_EQ(close.reason, "computer");
        EXPECT_EQ(close.session, connect.session);
      },
      std::nullopt, timing);
}

TEST(RemoteHost, EventsInOrderAndIdsRiseAcrossReconnections) {
  OnePhoneHost fixture("Moto");
  auto& phone = fixture.phone;
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    // The same phone connects twice to one host. The device entry stays the same while the session
    // number goes from 1 to 2, so an id is not reused after its session has closed.
    for (std::uint64_t round = 1; round <= 2; ++round) {
      co_await connect_phone(phone, *h);
      auto devices = co_await expect_event<host::event::Devices>(events);
      CO_ASSERT_EQ(devices.devices.size(), 1u);
      EXPECT_TRUE(devices.devices[0].last_seen.has_value());
      auto connect = co_await expect_event<host::event::Connect>(events);
      EXPECT_EQ(connect.session, round);
      EXPECT_EQ(connect.device.name, "Moto");
      EXPECT_EQ(connect.path, "direct");
      auto sessions = co_await expect_event<host::event::Sessions>(events);
      EXPECT_EQ(sessions.sessions, std::vector<std::uint64_t>{round});
      auto req = co_await expect_event<host::event::Request>(events);
      EXPECT_EQ(req.method, "hello");
      EXPECT_EQ(req.session, round);
      req.reply.send(json::object());
      (void)co_await read_answer(phone);
      // The phone ends its half at a frame boundary.
      CO_ASSERT_TRUE(phone.control->send.finish());
      auto close = co_await expect_event<host::event::Close>(events);
      EXPECT_EQ(close.reason, "stream");
      EXPECT_EQ(close.session, round);
      EXPECT_EQ(close.path, "direct");
      auto after = co_await expect_event<host::event::Sessions>(events);
      EXPECT_TRUE(after.sessions.empty());
      // Waiting for the close here ends the old connection on the phone's side before the next
      // round dials again.
      EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(0, "bye"));
    }
    auto saved = kestrun::read_whole_file(fixture.tmp.path() / "devices.json");
    CO_ASSERT_TRUE(saved);
    // The match stops after the first digit: it shows that a number was saved without depending on
    // the exact time. The space after the colon belongs to the file's layout.
    EXPECT_NE(saved->find("\"lastSeen\": 1"), std::string::npos) << *saved;
  });
}

TEST(RemoteHost, AnswersArriveInTheOrderTheyAreGiven) {
  OnePhoneHost fixture;
  auto& phone = fixture.phone;
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    co_await connect_phone(phone, *h, "first");
    co_await send_frame(phone, request(2, "second"));
    co_await expect_registration(events);
    auto first = co_await expect_event<host::event::Request>(events);
    // Both requests arrive before either is answered, so the host does not hold back the second
    // until the first is done.
    auto second = co_await expect_event<host::event::Request>(events);
    EXPECT_EQ(second.method, "second");
    second.reply.send(json("two"));
    auto a = co_await read_answer(phone);
    first.reply.send(json("one"));
    auto b = co_await read_answer(phone);
    // The id pairs an answer with its request. The phone gets 2 before 1, because that is the
    // order in which the slots were filled.
    EXPECT_EQ(a.id, 2u);
    EXPECT_EQ(a.result, json("two"));
    EXPECT_EQ(b.id, 1u);
    EXPECT_EQ(b.result, json("one"));
  });
}

// What the phone receives for each way the application answers.
TEST(RemoteHost, AnswerTable) {
  enum class Reply { Value, Error, Drop, Silence };
  struct Case {
    std::string name;
    bool with_net;
    std::string method;
    Reply reply;
    json value;
    std::string expected;  // the answer frame's text without "id"
  };
  // The mode is "lan" although the options below set none, and of the two relay addresses just the
  // LAN one is listed; the local one is not told to the phone.
  const json net_info = {{"mode", "lan"}, {"urls", {"http://127.0.0.9:4000/"}}};
  // In the hello cases, "net" is merged into an object result and overwrites a "net" the
  // application supplied, here 5. An array has no place for it and passes unchanged.
  const std::vector<Case> cases = {
      {"hello with net",
       true,
       "hello",
       Reply::Value,
       {{"a", 1}},
       R"({"t":"res","id":1,"ok":true,"result":{"a":1,"net":{"mode":"lan","urls":["http://127.0.0.9:4000/"]}}})"},
      {"hello replaces net",
       true,
       "hello",
       Reply::Value,
       {{"net", 5}},
       R"({"t":"res","id":1,"ok":true,"result":{"net":{"mode":"lan","urls":["http://127.0.0.9:4000/"]}}})"},
      {"hello without net",
       false,
       "hello",
       Reply::Value,
       {{"a", 1}},
       R"({"t":"res","id":1,"ok":true,"result":{"a":1}})"},
      {"hello answered with an array", true, "hello", Reply::Value, json::array({1, 2}),
       R"({"t":"res","id":1,"ok":true,"result":[1,2]})"},
      {"other method gets no net",
       true,
       "status",
       Reply::Value,
       {{"a", 1}},
       R"({"t":"res","id":1,"ok":true,"result":{"a":1}})"},
      {"error text",
       false,
       "x",
       Reply::Error,
       {},
       R"({"t":"res","id":1,"ok":false,"error":"sessão não encontrada"})"},
      {"dropped slot",
       false,
       "x",
       Reply::Drop,
       {},
       R"({"t":"res","id":1,"ok":false,"error":"sem resposta do aplicativo"})"},
      {"no answer in time",
       false,
       "x",
       Reply::Silence,
       {},
       R"({"t":"res","id":1,"ok":false,"error":"tempo esgotado"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so the request id in the expected text is 1 every time.
    OnePhoneHost fixture;
    auto& phone = fixture.phone;
    std::optional<host::NetOptions> options;
    if (c.with_net) {
      options.emplace();
      options->local_relay = "http://127.0.0.1:4000/";
      options->lan_relay = "http://127.0.0.9:4000/";
    }
    fixture.run(
        [&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
          EXPECT_EQ(host::net_info(*h), c.with_net ? net_info : json(nullptr));
          co_await connect_phone(phone, *h, c.method);
          co_await expect_registration(events);
          auto req = co_await expect_event<host::event::Request>(events);
          std::optional<host::event::Request> kept;
          switch (c.reply) {
            case Reply::Value:
              req.reply.send(c.value);
              break;
            case Reply::Error:
              req.reply.send(kestrun::fail(std::string("sessão não encontrada")));
              break;
            case Reply::Drop: {
              // `gone` dies at the end of this block and takes the reply slot with it, so the host
              // sees a dropped slot while the test is already waiting for the answer.
              auto gone = std::move(req);
              break;
            }
            case Reply::Silence:
              // The slot stays alive in `kept` until the answer has been read. The host sees
              // neither a value nor a dropped slot, so its own time limit has to produce the
              // answer.
              kept.emplace(std::move(req));
              break;
          }
          auto answer = co_await read_answer(phone);
          EXPECT_EQ(formats::encode_frame(answer), c.expected);
        },
        options);
  }
}

TEST(RemoteHost, ApplicationGoneAnswersAtOnce) {
  OnePhoneHost fixture;
  auto& phone = fixture.phone;
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    // The receiver is destroyed before the phone connects, so the request cannot be delivered at
    // all. That has its own error text, different from those of a dropped slot and of a time-out.
    events = {};  // the application stopped listening
    co_await connect_phone(phone, *h, "status");
    auto answer = co_await read_answer(phone);
    EXPECT_EQ(formats::encode_frame(answer),
              R"({"t":"res","id":1,"ok":false,"error":"o aplicativo não está respondendo"})");
  });
}

// How a connection ends and what the host reports for it.
TEST(RemoteHost, EndingsAndTheirReasons) {
  enum class End { Oversize, Move, PhoneClose, BadJson };
  struct Case {
    std::string name;
    End end;
    std::string reason;
    // An empty string is found in any text, so those cases check just that an end record for
    // session 1 exists.
    std::string logged;  // part of the session's end record
  };
  for (const Case& c :
       {Case{"length over the limit", End::Oversize, "stream", "frame larger than the limit"},
        Case{"not a frame", End::BadJson, "stream", ""}, Case{"phone moves", End::Move, "move", ""},
        Case{"phone closes", End::PhoneClose, "phone", ""}}) {
    SCOPED_TRACE(c.name);
    kestrun_test::LogCapture logs;
    OnePhoneHost fixture;
    auto& phone = fixture.phone;
    fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
      co_await connect_phone(phone, *h, "ping");
      co_await expect_registration(events);
      auto req = co_await expect_event<host::event::Request>(events);
      switch (c.end) {
        case End::Oversize: {
          // The length is big-endian: 0x02000001 is 32 MiB plus one. No body follows, so the host
          // has to refuse on the prefix alone.
          const std::uint8_t prefix[4] = {0x02, 0x00, 0x00, 0x01};  // 33,554,433
          CO_ASSERT_TRUE(co_await phone.control->send.write_all(prefix));
          break;
        }
        case End::BadJson: {
          // A complete JSON request followed by a stray character: the frame's length is in order
          // and the fault shows up in the parsing.
          std::string text = R"({"t":"req","id":2,"method":"x"} x)";
          CO_ASSERT_TRUE(co_await formats::write_json_text(phone.control->send, text, 1000));
          break;
        }
        case End::Move:
          phone.connection.close(formats::CLOSE_MOVED, "");
          break;
        case End::PhoneClose:
          phone.connection.close(0, "");
          break;
      }
      auto close = co_await expect_event<host::event::Close>(events);
      EXPECT_EQ(close.reason, c.reason);
      // In these two cases the host closes the connection. In the others the phone closed it
      // itself, so there is no close by the peer to wait for.
      if (c.end == End::Oversize || c.end == End::BadJson) {
        EXPECT_EQ(co_await wait_closed(phone.connection), closed_by_peer(0, "bye"));
      }
    });
    const auto records = logs.texts(host::LOG_TARGET);
    bool found = false;
    for (const auto& r : records)
      found |=
          r.rfind("remote: session 1 ended: ", 0) == 0 && r.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found) << (records.empty() ? "no record" : records.back());
  }
}

// A phone that reads nothing is cut off by the broadcast that finds its queue
// full; another phone keeps its connection and gets every event.
TEST(RemoteHost, SlowPhoneIsCutOffAlone) {
  kestrun_test::TempDir tmp;
  Loop loop;  // before the phones: their connections go first
  Phone slow, quick;
  write_devices(tmp.path(), {paired(slow.key, "slow"), paired(quick.key, "quick")});
  loop.run([&]() -> asio::awaitable<void> {
    auto [h, events] = co_await start_host(tmp.path());
    co_await connect_phone(slow, *h);
    co_await connect_phone(quick, *h);
    std::uint64_t slow_id = 0, quick_id = 0;
    // Events of the two phones may interleave, so the loop picks out Connect and sorts by device
    // name; 0 means not seen yet, as ids start at 1. A Request discarded here loses its reply
    // slot, which the host answers with an error: the Res that quick may have to skip later.
    while (!slow_id || !quick_id) {
      auto e = co_await next_event(events);
      CO_ASSERT_TRUE(e);
      if (auto* c = std::get_if<host::event::Connect>(&*e))
        (c->device.name == "slow" ? slow_id : quick_id) = c->session;
    }
    // Fill the slow phone's queue: events of 8 KiB, so the stream's window
    // fills first and then the 1024 frames of the queue.
    const json data = std::string(8192, 'x');
    int sent = 0;
    // The bound of 20,000 ends the test if the host does not cut the phone off. The phone counts
    // as cut off when its entry is gone or its connection is no longer open.
    for (bool open = true; open && sent < 20'000;) {
      host::broadcast_event(*h, slow_id, "fill", data);
      ++sent;
      std::lock_guard lock(h->connections_mu);
      auto it = h->connections.find(slow_id);
      open = it != h->connections.end() && it->second.connection.close_state().is_open();
    }
    // The queue holds 1024 frames, so the 1025th broadcast is the earliest that can find it full.
    EXPECT_GT(sent, 1024);
    EXPECT_EQ(co_await wait_closed(slow.connection), closed_by_peer(429, "too far behind"));
    for (;;) {
      auto e = co_await next_event(events);
      CO_ASSERT_TRUE(e);
      if (auto* c = std::get_if<host::event::Close>(&*e)) {
        EXPECT_EQ(c->session, slow_id);
        EXPECT_EQ(c->reason, "computer");
        break;
      }
    }
    // Had this frame, or one of the "fill" events, gone to quick, it would be read below in place
    // of "everyone".
    host::broadcast_event(*h, slow_id, "for-nobody", json(1));  // a closed id: nothing
    host::broadcast_event(*h, std::nullopt, "everyone", json(2));
    auto f = co_await read_frame(quick);
    if (std::holds_alternative<formats::Res>(f)) f = co_await read_frame(quick);  // its hello
    CO_ASSERT_TRUE(std::holds_alternative<formats::Evt>(f));
    EXPECT_EQ(std::get<formats::Evt>(f).event, "everyone");
    EXPECT_TRUE(quick.connection.close_state().is_open());
    co_await host::shutdown(h);
    co_await slow.endpoint.close();
    co_await quick.endpoint.close();
  }());
}

TEST(RemoteHost, ShutdownClosesEveryPhone) {
  kestrun_test::TempDir tmp;
  Loop loop;  // before the phones: their connections go first
  Phone a, b;
  write_devices(tmp.path(), {paired(a.key, "a"), paired(b.key, "b")});
  loop.run([&]() -> asio::awaitable<void> {
    auto [h, events] = co_await start_host(tmp.path());
    co_await connect_phone(a, *h);
    co_await connect_phone(b, *h);
    int connects = 0;
    // Shutdown has to find both phones registered; a phone still on its way in would have no Close
    // event to report.
    while (connects < 2) {
      auto e = co_await next_event(events);
      CO_ASSERT_TRUE(e);
      connects += std::holds_alternative<host::event::Connect>(*e);
    }
    co_await host::shutdown(h);
    EXPECT_EQ(co_await wait_closed(a.connection), closed_by_peer(0, "shutdown"));
    EXPECT_EQ(co_await wait_closed(b.connection), closed_by_peer(0, "shutdown"));
    std::vector<std::uint64_t> closed;
    while (closed.size() < 2) {
      auto e = co_await next_event(events);
      CO_ASSERT_TRUE(e);
      if (auto* c = std::get_if<host::event::Close>(&*e)) {
        EXPECT_EQ(c->reason, "computer");
        closed.push_back(c->session);
      }
    }
    // The two sessions may close in either order, so the ids are sorted before they are compared.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<std::uint64_t>{1, 2}));
    co_await a.endpoint.close();
    co_await b.endpoint.close();
  }());
}

TEST(RemoteHost, CancelPairingSendsOneEventOnlyWhenPending) {
  kestrun_test::TempDir tmp;
  Loop loop;  // before the phones: their connections go first
  loop.run([&]() -> asio::awaitable<void> {
    auto [h, events] = co_await start_host(tmp.path());
    host::cancel_pairing(*h);
    EXPECT_FALSE(co_await next_event(events, 100ms));
    // The test fills the pairing slot by hand and keeps the receiving end, so it can see the
    // cancel signal without running a pairing.
    auto [cancel, cancelled] = kestrun::make_oneshot<std::monostate>();
    {
      std::lock_guard lock(h->pairing_mu);
      h->pairing = host::PendingPairingSlot{h->next_pairing_id.fetch_add(1), std::move(cancel)};
    }
    host::cancel_pairing(*h);
    auto ended = co_await expect_event<host::event::PairingEnded>(events);
    EXPECT_EQ(ended.outcome, "cancelled");
    // A value shows that the signal was really sent; a sender that was merely dropped would leave
    // nothing to take.
    EXPECT_TRUE(cancelled.try_take().has_value());
    // The first cancel emptied the slot, so this one finds nothing pending and stays silent.
    host::cancel_pairing(*h);
    EXPECT_FALSE(co_await next_event(events, 100ms));
    co_await host::shutdown(h);
  }());
}

TEST(RemoteHost, RelayUrlsForPhones) {
  struct Case {
    std::string name;
    std::optional<std::string> lan, tunnel, home;
    std::vector<std::string> urls;
  };
  // The LAN address comes first. The home relay is listed just when there is no tunnel: with all
  // three set the result has two addresses, LAN and tunnel.
  for (const Case& c : std::vector<Case>{
           {"nothing", {}, {}, {}, {}},
           {"lan only", "http://10.0.0.2:1/", {}, {}, {"http://10.0.0.2:1/"}},
           {"tunnel before home",
            "http://10.0.0.2:1/",
            "https://t.example/",
            "https://h.example/",
            {"http://10.0.0.2:1/", "https://t.example/"}},
           {"home without tunnel", {}, {}, "https://h.example/", {"https://h.example/"}},
       }) {
    SCOPED_TRACE(c.name);
    host::NetOptions o;
    o.lan_relay = c.lan;
    o.mode = "auto";
    o.publish_urls = {"https://a.example/", "https://b.example/"};
    auto net = host::build_net(o, endpoint::SecretKey::generate());
    EXPECT_EQ(net->publishers.size(), 2u);
    // The relays are set on the built object because they are not among the options used here;
    // relay_urls reads them at the time of the call.
    net->tunnel_relay = c.tunnel;
    net->home_relay = c.home;
    EXPECT_EQ(host::relay_urls(*net), c.urls);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(host::host_info(*net), (json{{"mode", "auto"}, {"urls", c.urls}}));
  }
  host::NetOptions lan;
  lan.publish_urls = {"https://a.example/"};
  auto net = host::build_net(lan, endpoint::SecretKey::generate());
  // Without mode "auto" a publish address creates no publisher, whereas the two addresses above
  // gave two. The default mode is reported as "lan", and having no relays gives an empty array,
  // not null.
  EXPECT_TRUE(net->publishers.empty());
  EXPECT_EQ(host::host_info(*net).dump(), R"({"mode":"lan","urls":[]})");
}

}  // namespace
