// File streams through the host: whole and partial files, every refusal, bad
// requests reset with 400, the per-phone download limit, and a file that
// shrinks while it is sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "core/files/digest.hpp"
#include "peer/host/host.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/support/log_capture.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::Loop;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// What a file stream gave the phone.
struct Outcome {
  bool reset = false;  // the stream was reset (the text names the code)
  std::string reset_text;
  std::optional<formats::StreamReplyHeader> header;
  std::string bytes;
};

const std::string PARTIAL = "(partial)";

// Sends `request_text` as the stream's one frame (PARTIAL: a cut prefix) and
// reads everything that comes back.
asio::awaitable<Outcome> run_stream(Phone& phone, std::string request_text,
                                    std::uint32_t limit = 1 << 20) {
  Outcome out;
  auto s = co_await phone.connection.open_bi();
  if (!s) {
    ADD_FAILURE() << "open: " << s.error();
    throw kestrun_test::CoroutineAssertion{};
  }
  if (request_text == PARTIAL) {
    // Half a length prefix, then nothing: the stream exists but no request comes.
    const std::uint8_t half[2] = {0, 0};
    (void)co_await s->send.write_all(half);
  } else {
    (void)co_await formats::write_json_text(s->send, request_text, limit);
    (void)s->send.finish();
  }
  auto header = co_await formats::read_json<formats::StreamReplyHeader>(
      s->recv, 4096, formats::decode_stream_header);
  if (!header) {
    out.reset = true;
    out.reset_text = header.error().text;
    co_return out;
  }
  if (!*header) co_return out;
  out.header = **header;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = co_await s->recv.read_some(buf);
    if (!n) {
      out.reset = true;
      out.reset_text = n.error().text;
      break;
    }
    if (*n == 0) break;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

std::string file_request(const std::string& id, std::uint64_t offset) {
  return formats::encode_stream_request({id, offset});
}

host::FileAnswer served(const fs::path& path, std::uint64_t size, std::string sha = "digest") {
  return host::FileServed{path, std::move(sha), "notes.txt", size, kestrun::UniqueFd()};
}

// A host with one paired phone connected and its first events taken.
struct Session {
  std::shared_ptr<host::Host> host;
  async::Receiver<host::HostEvent> events;
};
asio::awaitable<void> register_phone(host::Host& h, HostEvents& events, Phone& phone) {
  co_await connect_phone(phone, h);
  co_await expect_registration(events);
  co_await expect_event<host::event::Request>(events);  // the hello, left unanswered
}
asio::awaitable<Session> open_session(const fs::path& dir, Phone& phone) {
  auto started = co_await start_host(dir);
  co_await register_phone(*started.host, started.events, phone);
  co_return Session{std::move(started.host), std::move(started.events)};
}

TEST(RemoteHostFiles, AnswersAndRefusals) {
  enum class Answer { Serve, Refuse, Drop, Silence };
  struct Case {
    std::string name;
    std::uint64_t offset;
    Answer answer;
    std::function<host::FileAnswer(const fs::path& dir)> reply;
    std::string header;  // the header's JSON
    std::size_t bytes;   // file bytes that follow
  };
  const std::string ten = "0123456789";
  const std::string long_message(1500, 'm');
  const std::vector<Case> cases = {
      {"offset inside", 4, Answer::Serve, [](const fs::path& d) { return served(d / "ten", 10); },
       R"({"ok":true,"size":10,"sha256":"digest","name":"notes.txt"})", 6},
      {"offset at the end", 10, Answer::Serve,
       [](const fs::path& d) { return served(d / "ten", 10); },
       R"({"ok":true,"size":10,"sha256":"digest","name":"notes.txt"})", 0},
      {"offset past the end", 11, Answer::Serve,
       [](const fs::path& d) { return served(d / "ten", 10); },
       R"({"ok":false,"code":"bad_offset","message":"o arquivo tem 10 bytes; o pedido começa em 11"})",
       0},
      {"symbolic link", 0, Answer::Serve, [](const fs::path& d) { return served(d / "link", 10); },
       R"({"ok":false,"code":"not_found","message":"o arquivo é um atalho"})", 0},
      {"gone", 0, Answer::Serve, [](const fs::path& d) { return served(d / "gone", 10); },
       R"({"ok":false,"code":"not_found","message":"o arquivo não existe mais no computador"})", 0},
      {"other size", 0, Answer::Serve, [](const fs::path& d) { return served(d / "ten", 9); },
       R"({"ok":false,"code":"not_found","message":"o arquivo mudou no computador"})", 0},
      {"a folder", 0, Answer::Serve, [](const fs::path& d) { return served(d / "folder", 4096); },
       R"({"ok":false,"code":"not_found","message":"o arquivo mudou no computador"})", 0},
      {"application refuses", 0, Answer::Refuse,
       [&](const fs::path&) {
         return host::FileRefused{"not_found", long_message};
       },
       R"({"ok":false,"code":"not_found","message":")" + std::string(1024, 'm') + "\"}", 0},
      {"application drops the request",
       0,
       Answer::Drop,
       {},
       R"({"ok":false,"code":"io","message":"sem resposta do aplicativo"})",
       0},
      {"application silent",
       0,
       Answer::Silence,
       {},
       R"({"ok":false,"code":"io","message":"tempo esgotado"})",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnePhoneHost fixture;
    const auto& tmp = fixture.tmp;
    auto& phone = fixture.phone;
    write_bytes(tmp.path() / "ten", ten);
    fs::create_symlink(tmp.path() / "ten", tmp.path() / "link");
    fs::create_directory(tmp.path() / "folder");
    fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
      co_await register_phone(*h, events, phone);
      auto ex = co_await asio::this_coro::executor;
      auto stream = async::spawn(ex, run_stream(phone, file_request("f1", c.offset)));
      auto req = co_await expect_event<host::event::FileRequest>(events);
      EXPECT_EQ(req.id, "f1");
      std::optional<host::event::FileRequest> kept;
      switch (c.answer) {
        case Answer::Serve:
        case Answer::Refuse:
          req.reply.send(c.reply(tmp.path()));
          break;
        case Answer::Drop: {
          auto gone = std::move(req);
          break;
        }
        case Answer::Silence:
          kept.emplace(std::move(req));
          break;
      }
      auto out = co_await stream.join();
      CO_ASSERT_TRUE(out);
      EXPECT_FALSE(out->reset) << out->reset_text;
      CO_ASSERT_TRUE(out->header);
      EXPECT_EQ(formats::encode_stream_header(*out->header), c.header);
      EXPECT_EQ(out->bytes, ten.substr(std::min<std::size_t>(c.offset, 10), c.bytes));
    });
  }
}

TEST(RemoteHostFiles, WholeFileMatchesItsDigest) {
  OnePhoneHost fixture;
  const auto& tmp = fixture.tmp;
  auto& phone = fixture.phone;
  const std::string content = pattern(3'000'000);
  write_bytes(tmp.path() / "big.bin", content);
  const std::string sha = kestrun::sha256_hex(content);
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    co_await register_phone(*h, events, phone);
    auto ex = co_await asio::this_coro::executor;
    auto stream = async::spawn(ex, run_stream(phone, file_request("big", 0)));
    auto req = co_await expect_event<host::event::FileRequest>(events);
    req.reply.send(served(tmp.path() / "big.bin", content.size(), sha));
    auto out = co_await stream.join();
    CO_ASSERT_TRUE(out && out->header);
    EXPECT_FALSE(out->reset) << out->reset_text;
    EXPECT_EQ(out->header->sha256, sha);
    EXPECT_EQ(out->bytes.size(), content.size());
    EXPECT_EQ(kestrun::sha256_hex(out->bytes), sha);
  });
}

// Requests the host does not accept: the stream is reset with 400, nothing
// is written and the application is not asked.
TEST(RemoteHostFiles, BadRequestsAreReset) {
  struct Case {
    std::string name;
    std::string text;
  };
  for (const Case& c : {Case{"no request in time", PARTIAL},
                        Case{"oversize request", R"({"kind":"file","id":")" +
                                                     std::string(4096, 'x') + R"(","offset":0})"},
                        Case{"no offset", R"({"kind":"file","id":"a"})"},
                        Case{"another kind", R"({"kind":"dir","id":"a","offset":0})"},
                        Case{"negative offset", R"({"kind":"file","id":"a","offset":-1})"}}) {
    SCOPED_TRACE(c.name);
    OnePhoneHost fixture;
    auto& phone = fixture.phone;
    fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
      co_await register_phone(*h, events, phone);
      auto out = co_await run_stream(phone, c.text);
      EXPECT_TRUE(out.reset);
      EXPECT_NE(out.reset_text.find("code 400"), std::string::npos) << out.reset_text;
      EXPECT_FALSE(out.header);
      EXPECT_FALSE(co_await next_event(events, 100ms)) << "the application was asked";
    });
  }
}

// Two downloads in progress, over two connections of one phone: the third is
// refused at once; once one ends a new one is accepted.
TEST(RemoteHostFiles, ThirdDownloadOfAPhoneIsBusy) {
  kestrun_test::TempDir tmp;
  Loop loop;  // before the phones: their connections go first
  write_bytes(tmp.path() / "ten", "0123456789");
  Phone phone, second;
  second.key = phone.key;
  write_devices(tmp.path(), {paired(phone.key)});
  loop.run([&]() -> asio::awaitable<void> {
    auto session = co_await open_session(tmp.path(), phone);
    co_await connect_phone(second, *session.host);
    // File streams only once the second connection is registered.
    for (bool asked = false; !asked;) {
      auto e = co_await next_event(session.events);
      CO_ASSERT_TRUE(e);
      asked = std::holds_alternative<host::event::Request>(*e);
    }
    auto ex = co_await asio::this_coro::executor;
    auto one = async::spawn(ex, run_stream(phone, file_request("a", 0)));
    auto two = async::spawn(ex, run_stream(second, file_request("b", 0)));
    std::vector<host::event::FileRequest> held;
    while (held.size() < 2) {
      auto e = co_await next_event(session.events);
      CO_ASSERT_TRUE(e);
      if (auto* f = std::get_if<host::event::FileRequest>(&*e)) held.push_back(std::move(*f));
    }
    auto third = co_await run_stream(second, file_request("c", 0));
    CO_ASSERT_TRUE(third.header);
    EXPECT_EQ(formats::encode_stream_header(*third.header),
              R"({"ok":false,"code":"busy","message":"o celular já está baixando 2 arquivos"})");
    // The two requests may come in either order.
    if (held[0].id != "a") std::swap(held[0], held[1]);
    held[0].reply.send(served(tmp.path() / "ten", 10));
    auto first_done = co_await one.join();
    CO_ASSERT_TRUE(first_done && first_done->header && first_done->header->ok);
    // The phone may see the end of the stream just before the host gives the
    // slot back.
    auto downloads = [&] {
      std::lock_guard lock(session.host->downloads_mu);
      auto it = session.host->downloads.find(formats::key_hex(phone.key.public_key()));
      return it == session.host->downloads.end() ? 0 : it->second;
    };
    for (int i = 0; i < 1000 && downloads() >= 2; ++i) co_await async::sleep(10ms);
    EXPECT_EQ(downloads(), 1u);
    auto fourth = async::spawn(ex, run_stream(second, file_request("d", 0)));
    for (;;) {
      auto e = co_await next_event(session.events);
      CO_ASSERT_TRUE(e);
      if (auto* f = std::get_if<host::event::FileRequest>(&*e)) {
        EXPECT_EQ(f->id, "d");
        f->reply.send(served(tmp.path() / "ten", 10));
        break;
      }
    }
    auto fourth_done = co_await fourth.join();
    CO_ASSERT_TRUE(fourth_done && fourth_done->header);
    EXPECT_TRUE(fourth_done->header->ok);
    held[1].reply.send(served(tmp.path() / "ten", 10));
    (void)co_await two.join();
    // Here too the slots may come back just after the phone saw the ends.
    auto any_download = [&] {
      std::lock_guard lock(session.host->downloads_mu);
      return !session.host->downloads.empty();
    };
    for (int i = 0; i < 1000 && any_download(); ++i) co_await async::sleep(10ms);
    EXPECT_FALSE(any_download());
    co_await host::shutdown(session.host);
    co_await phone.endpoint.close();
    co_await second.endpoint.close();
  }());
}

// The file is cut short after its header went out: the transfer stops with a
// reset and the record names why.
TEST(RemoteHostFiles, FileTruncatedWhileSentIsReset) {
  kestrun_test::LogCapture logs;
  OnePhoneHost fixture;
  const auto& tmp = fixture.tmp;
  auto& phone = fixture.phone;
  const std::size_t size = 32u << 20;  // far more than the stream's window
  write_bytes(tmp.path() / "big.bin", pattern(size));
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    co_await register_phone(*h, events, phone);
    auto s = co_await phone.connection.open_bi();
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await formats::write_json_text(s->send, file_request("big", 0), 4096));
    auto req = co_await expect_event<host::event::FileRequest>(events);
    req.reply.send(served(tmp.path() / "big.bin", size));
    auto header = co_await formats::read_json<formats::StreamReplyHeader>(
        s->recv, 4096, formats::decode_stream_header);
    CO_ASSERT_TRUE(header && *header && (*header)->ok);
    CO_ASSERT_EQ(truncate((tmp.path() / "big.bin").c_str(), 1000), 0);
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    std::string failure;
    for (;;) {
      auto n = co_await s->recv.read_some(buf);
      if (!n) {
        failure = n.error().text;
        break;
      }
      if (*n == 0) break;
      got += *n;
    }
    EXPECT_LT(got, size);
    EXPECT_NE(failure.find("code 400"), std::string::npos) << failure;
  });
  const auto records = logs.texts(host::LOG_TARGET);
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "remote: a file transfer stopped: the file shrank while being sent"),
            records.end());
}

TEST(RemoteHostFiles, CutCharsCountsCharactersNotBytes) {
  EXPECT_EQ(host::cut_chars("ação", 2), "aç");
  EXPECT_EQ(host::cut_chars("ação", 10), "ação");
  EXPECT_EQ(host::cut_chars("", 0), "");
}

}  // namespace
