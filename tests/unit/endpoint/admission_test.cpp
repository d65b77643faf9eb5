// Admission of new connections: forged client Initials (one real client's
// first packet under new connection ids) from another machine, 127.0.0.2.
// Past the Retry threshold they get a Retry and leave no state; below it a
// source address gets only so many handshakes in progress; a client that
// answers the Retry (our own dialler) connects all the same, while a forged
// or stale Retry token gets nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <vector>

#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "tests/support/first_initial.hpp"
#include "tests/support/initial_forge.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"

namespace {

namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrun_test::Loop;
using kestrun_test::make_endpoint;

// A UDP socket on 127.0.0.2 that sends forged Initials and reads what comes
// back.
class OtherMachine {
 public:
  OtherMachine() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7f000002);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~OtherMachine() { ::close(fd_); }
  void send(const std::vector<std::uint8_t>& packet, const endpoint::UdpAddress& to) {
    ::sendto(fd_, packet.data(), packet.size(), 0, to.data(), to.size());
  }
  // Every datagram that arrives until none has for `wait`.
  std::vector<std::vector<std::uint8_t>> datagrams(std::chrono::milliseconds wait) {
    std::vector<std::vector<std::uint8_t>> out;
    pollfd p{fd_, POLLIN, 0};
    std::uint8_t buf[2048];
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, buf + n);
    }
    return out;
  }
  // First bytes of every datagram that arrives until none has for `wait`.
  std::vector<std::uint8_t> first_bytes(std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    for (auto& d : datagrams(wait)) out.push_back(d[0]);
    return out;
  }

 private:
  int fd_;
};

// Incoming connections the endpoint yields within `wait`.
asio::awaitable<int> count_incoming(endpoint::Endpoint& server, std::chrono::milliseconds wait) {
  int n = 0;
  std::vector<endpoint::Incoming> kept;
  for (;;) {
    auto next = co_await async::timeout(wait, server.accept());
    if (!next || !*next) co_return n;
    kept.push_back(std::move(**next));
    ++n;
  }
}

struct Admission {
  const char* name;
  std::size_t retry_from;
  int forged;
  int incoming;         // connections the server yields for them
  bool retries_answer;  // every forged Initial is answered with a Retry
};

TEST(RemoteNetAdmission, ForgedInitialsFromOneAddress) {
  for (const Admission& c : {Admission{"retry for everyone", 0, 20, 0, true},
                             Admission{"no retry, capped per address", 1000, 20, 8, false}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    endpoint::EndpointOptions options;
    options.retry_from = c.retry_from;
    kestrun::formats::Timing timing;
    timing.drain_limit = 300ms;  // the forged handshakes' close
    auto server = make_endpoint(loop.executor(), {std::string(kestrun::formats::REMOTE_ALPN)},
                                endpoint::SecretKey::generate(), timing, {}, options);
    auto client = make_endpoint(loop.executor(), {});
    OtherMachine other;
    auto body = [&]() -> asio::awaitable<void> {
      auto first = co_await kestrun_test::first_initial_of_a_dial();
      auto forge = kestrun_test::InitialForge::from(first);
      CO_ASSERT_TRUE(forge);
      for (int i = 0; i < c.forged; ++i)
        other.send(forge->with_new_id(), server.loopback_address());
      EXPECT_EQ(co_await count_incoming(server, 500ms), c.incoming);
      if (c.retries_answer) {
        auto answers = other.first_bytes(200ms);
        EXPECT_EQ(answers.size(), static_cast<std::size_t>(c.forged));
        for (auto b : answers) EXPECT_EQ(b & 0xf0, 0xf0) << "not a Retry packet";
      }
      // A client that answers the Retry, from another address than the
      // flood's, still gets in.
      auto pair = co_await kestrun_test::connect_pair(
          server, client.connect(server.loopback_address(), server.public_key(),
                                 std::string(kestrun::formats::REMOTE_ALPN)));
      EXPECT_TRUE(pair.client.close_state().is_open());
      co_await client.close();
      co_await server.close();
    };
    loop.run(body());
  }
}

// The source id and token a Retry packet hands the client (its integrity
// tag, the last 16 bytes, is not checked here).
struct RetryOffer {
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> token;
};
std::optional<RetryOffer> retry_offer(const std::vector<std::uint8_t>& d) {
  if (d.size() < 7 + 16 || (d[0] & 0xf0) != 0xf0) return std::nullopt;
  std::size_t at = 5;
  at += 1 + d[at];  // the client's id
  if (at >= d.size() || at + 1 + d[at] + 16 > d.size()) return std::nullopt;
  RetryOffer offer;
  offer.id.assign(d.begin() + at + 1, d.begin() + at + 1 + d[at]);
  at += 1 + d[at];
  offer.token.assign(d.begin() + at, d.end() - 16);
  return offer;
}

// A token of the same kind (its first byte) and length as `token`, the rest
// made up.
std::vector<std::uint8_t> made_up_like(std::vector<std::uint8_t> token) {
  std::mt19937 random(std::random_device{}());
  for (std::size_t i = 1; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(random());
  return token;
}

// A client back after a Retry sends its Initial again, to the id the Retry
// gave and with its token. A token this endpoint never gave, or one older
// than its lifetime, is refused with a close and leaves no connection behind;
// the token as given, in time, is taken.
TEST(RemoteNetAdmission, ForgedOrStaleRetryTokensAreRefused) {
  struct Case {
    const char* name;
    bool forged;
    std::chrono::milliseconds after;  // from the Retry to the client's return
    bool admitted;
  };
  for (const Case& c :
       {Case{"the token as given", false, 0ms, true}, Case{"a forged token", true, 0ms, false},
        Case{"a stale token", false, 1200ms, false}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    endpoint::EndpointOptions options;
    options.retry_from = 0;
    options.retry_token_lifetime = 1s;
    kestrun::formats::Timing timing;
    timing.drain_limit = 300ms;  // the admitted handshake's close
    auto server = make_endpoint(loop.executor(), {std::string(kestrun::formats::REMOTE_ALPN)},
                                endpoint::SecretKey::generate(), timing, {}, options);
    OtherMachine other;
    auto body = [&]() -> asio::awaitable<void> {
      auto first = co_await kestrun_test::first_initial_of_a_dial();
      auto forge = kestrun_test::InitialForge::from(first);
      CO_ASSERT_TRUE(forge);
      other.send(forge->with_new_id(), server.loopback_address());
      auto answers = other.datagrams(200ms);
      CO_ASSERT_EQ(answers.size(), 1u);
      auto offer = retry_offer(answers[0]);
      CO_ASSERT_TRUE(offer) << "not a Retry packet";
      auto token = offer->token;
      if (c.forged) token = made_up_like(token);
      co_await async::sleep(c.after);
      other.send(forge->with(offer->id, token), server.loopback_address());
      // (The coroutine moves between threads: SCOPED_TRACE would not follow.)
      EXPECT_EQ(co_await count_incoming(server, 300ms), c.admitted ? 1 : 0) << c.name;
      auto replies = other.datagrams(100ms);
      if (!c.admitted) {
        // The close, in an Initial packet: not a second Retry, not a handshake.
        EXPECT_EQ(replies.size(), 1u) << c.name;
        for (auto& r : replies) EXPECT_EQ(r[0] & 0xf0, 0xc0) << c.name << ": not an Initial packet";
      }
      co_await server.close();
    };
    loop.run(body());
  }
}

}  // namespace
