// The peer-to-peer endpoint on loopback UDP: authentication by raw keys,
// protocol ids, close codes, stream limits, large frames, priorities, the
// exporter and the graceful close.
#include "peer/endpoint/endpoint.hpp"
#include "peer/endpoint/channel_binding.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/child.hpp"
#include "peer/async/async.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/pairing/pairing.hpp"
#include "unit/async/loop.hpp"
#include "unit/endpoint/endpoint_pair.hpp"
#include "unit/support/test_dirs.hpp"

namespace kestrun::endpoint {
// Readable failures.
void PrintTo(const CloseState& s, std::ostream* os) {
  *os << "{" << describe(s) << "}";
}
}  // namespace kestrun::endpoint

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using kestrun_test::accept_one;
using kestrun_test::connect_pair;
using kestrun_test::EndpointPair;
using kestrun_test::Loop;
using kestrun_test::make_endpoint;
using Kind = endpoint::CloseState::Kind;
using formats::StreamError;

namespace {

// A std::string copy of the protocol constant, because the tests put it in protocol lists and
// compare it with what protocol() returns.
const std::string REMOTE(REMOTE_ALPN);

// Built outside coroutines: GCC 12 mishandles braced temporaries inside them.
endpoint::CloseState close_state(Kind kind, std::uint64_t code = 0, std::string reason = {}) {
  // The defaults describe a close with code 0 and no reason, so close_state(Kind::PeerApplication)
  // stands for a plain close by the peer and close_state(Kind::TimedOut) for the idle time-out.
  // The tests compare whole states, so a stray code or reason fails them too.
  endpoint::CloseState s;
  s.kind = kind;
  s.code = code;
  s.reason = std::move(reason);
  return s;
}
const std::string PAIR(PAIR_ALPN);

// Both keys are generated here instead of inside make_endpoint, so that each side's view of the
// other can be compared with a key the test already holds. Only the server gets a protocol list;
// the client just dials, and both still have to report the same protocol id.
TEST(RemoteNet, BothSidesSeeTheOtherKey) {
  Loop loop;
  auto client_key = endpoint::SecretKey::generate();
  auto server_key = endpoint::SecretKey::generate();
  auto server = make_endpoint(loop.executor(), {REMOTE}, server_key);
  auto client = make_endpoint(loop.executor(), {}, client_key);
  auto body = [&]() -> asio::awaitable<void> {
    auto p = co_await connect_pair(client, server);
    EXPECT_EQ(p.client.remote_key(), server_key.public_key());
    EXPECT_EQ(p.server.remote_key(), client_key.public_key());
    EXPECT_EQ(p.client.protocol(), REMOTE);
    EXPECT_EQ(p.server.protocol(), REMOTE);
    EXPECT_TRUE(p.client.close_state().is_open());
    // The assertion guards the dereference on the next line. The CO_ form is needed because a
    // plain ASSERT uses return, which a coroutine does not allow.
    CO_ASSERT_TRUE(p.client.selected_path().has_value());
    EXPECT_EQ(p.client.selected_path()->kind, endpoint::Path::Kind::Direct);
    co_await client.close();
    co_await server.close();
  };
  // The coroutine reaches its captures through the lambda object, so body has to be a named local
  // that outlives the run. A temporary lambda would leave the resumed coroutine reading a
  // destroyed object.
  loop.run(body());
}

// Handshakes that must fail on both sides: another key than the dialled one,
// or a protocol id the endpoint does not serve.
TEST(RemoteNet, HandshakeFailsForAnotherKeyOrProtocol) {
  // Each case breaks one thing only: the first dials a fresh key with the right protocol, the
  // second the right key with the wrong protocol. A failure can then be put down to that one
  // difference.
  struct Case {
    const char* name;
    bool wrong_key;
    std::string protocol;
  };
  for (const Case& c : {Case{"another key", true, REMOTE}, Case{"pairing protocol", false, PAIR}}) {
    SCOPED_TRACE(c.name);
    Loop loop;
    EndpointPair pair(loop.executor());
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The accept is started before the dial, so the server's own verdict on the handshake is
      // collected as well. A check of the client alone would miss a server that believes it has a
      // connection.
      auto accepting = async::spawn(ex, accept_one(pair.server));
      Key expected =
          c.wrong_key ? endpoint::SecretKey::generate().public_key() : pair.server.public_key();
      auto conn =
          co_await pair.client.connect(pair.server.loopback_address(), expected, c.protocol);
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_FALSE(conn.error().empty());
      }
      // Two layers come back: the outer one says that the task ran to its end and produced a
      // value, the inner one whether a connection was accepted. The test wants the first present
      // and the second empty.
      auto served = co_await accepting.join();
      CO_ASSERT_TRUE(served.has_value());
      EXPECT_FALSE(*served) << "the server completed a handshake it should have refused";
      co_await pair.close();
    };
    loop.run(body());
  }
}

// An empty protocol list makes an endpoint that can dial but not serve. Both protocol ids are
// tried against it with the correct key, so the missing protocol is the only reason to fail.
TEST(RemoteNet, EndpointWithoutProtocolsAcceptsNothing) {
  Loop loop;
  // The factor is applied to a dial limit of 15 s: 15 s times 0.05 is 750 ms. Two attempts thus
  // cost about 1.5 s at worst instead of half a minute.
  Timing fast = Timing{}.scaled(0.05);  // the dial gives up after 750 ms
  auto server = make_endpoint(loop.executor(), {}, endpoint::SecretKey::generate(), fast);
  auto client = make_endpoint(loop.executor(), {}, endpoint::SecretKey::generate(), fast);
  auto body = [&]() -> asio::awaitable<void> {
    for (const auto& protocol : {REMOTE, PAIR}) {
      auto conn = co_await client.connect(server.loopback_address(), server.public_key(), protocol);
      EXPECT_FALSE(conn);
    }
    // Every datagram of those attempts has arrived by now; none became a
    // connection, so accept has nothing and ends only with the close.
    auto first = co_await async::race(server.accept(), server.close());
    // Index 0 means the accept finished before the close, and it must then be empty. If the close
    // won the race there is no accept result to look at, and the accept below covers that case.
    if (first.index() == 0) {
      EXPECT_EQ(std::get<0>(first), std::nullopt);
    }
    {
      // An accept that begins after the close has to return empty at once. If it waited for a
      // connection instead, the test would hang here.
      auto got_ = co_await server.accept();
      EXPECT_EQ(got_, std::nullopt);
    }
    co_await client.close();
  };
  loop.run(body());
}

TEST(RemoteNet, CloseCodesAndReasonsReachThePeer) {
  struct Case {
    std::uint64_t code;
    std::string reason;
    bool by_server;
  };
  const std::vector<Case> cases{{CLOSE_UNPAIRED, "unpaired", true},
                                {CLOSE_REVOKED, "revoked", true},
                                {CLOSE_TOO_FAR_BEHIND, "too far behind", true},
                                {CLOSE_BYE, "bye", true},
                                {CLOSE_MOVED, "", false}};
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    // A close is final for its connection, so each case opens a new one. The endpoints are shared
    // by all the cases, which also shows that closing one connection leaves its endpoint usable.
    for (const auto& c : cases) {
      // (No SCOPED_TRACE here: it is per thread, and the coroutine moves.)
      auto p = co_await pair.connect();
      // These are references into p, so p has to stay alive for the whole round. The case picks
      // which end closes: the server in the first four, the client in the last.
      auto& closer = c.by_server ? p.server : p.client;
      auto& peer = c.by_server ? p.client : p.server;
      closer.close(c.code, c.reason);
      // If this call replaced the first, both ends would report 999 and "ignored", and the
      // comparisons below would fail.
      closer.close(999, "ignored");  // idempotent
      auto expected_ours = close_state(Kind::ClosedByUs, c.code, c.reason);
      // There is no co_await between the close and this read, so the local state must change
      // within close() itself and not when the peer has heard of it.
      EXPECT_EQ(closer.close_state(), expected_ours) << c.code;
      {
        // Waiting for the end also works on the side that closed, and it yields the same state as
        // the direct read above.
        auto got_ = co_await closer.closed();
        EXPECT_EQ(got_, close_state(Kind::ClosedByUs, c.code, c.reason));
      }
      // The peer learns of the close from a packet, so its state has to be awaited instead of
      // read. The code and reason must arrive unchanged while the kind turns from ClosedByUs into
      // PeerApplication.
      auto seen = co_await peer.closed();
      auto expected_theirs = close_state(Kind::PeerApplication, c.code, c.reason);
      EXPECT_EQ(seen, expected_theirs) << c.code;
      // Streams of a closed connection fail instead of waiting.
      auto stream = co_await peer.open_bi();
      EXPECT_FALSE(stream);
    }
    co_await pair.close();
  };
  loop.run(body());
}

TEST(RemoteNet, StreamLimitsThreeBidirectionalNoUnidirectional) {
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect();
    // open_uni answers at once, whereas open_bi is awaited and may wait for a free place. With no
    // unidirectional stream allowed there is nothing to wait for.
    EXPECT_FALSE(p.client.open_uni()) << "the peer allows no unidirectional stream";

    // The two vectors keep the three streams open on both sides while the fourth is asked for.
    // Each round opens and accepts one stream before the next, so mine[i] and theirs[i] are the
    // two ends of the same stream.
    std::vector<endpoint::BiStream> mine, theirs;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await p.client.open_bi();
      CO_ASSERT_TRUE(s) << s.error();
      // The rounds send 'a', 'b' and 'c', which proves that the accepted stream is the one just
      // opened. The byte must also go out before the accept: in QUIC a peer learns of a new stream
      // only when something arrives on it.
      std::uint8_t tag = static_cast<std::uint8_t>('a' + i);
      {
        auto got_ = co_await s->send.write_all(std::span(&tag, 1));
        EXPECT_TRUE(got_);
      }
      auto accepted = co_await p.server.accept_bi();
      CO_ASSERT_TRUE(accepted) << accepted.error();
      std::uint8_t got = 0;
      {
        auto got_ = co_await accepted->recv.read_exact(std::span(&got, 1));
        EXPECT_TRUE(got_);
      }
      EXPECT_EQ(got, tag);
      mine.push_back(std::move(*s));
      theirs.push_back(std::move(*accepted));
    }
    // The fourth waits while three are open...
    auto fourth = async::spawn(ex, p.client.open_bi());
    // A full round trip on the first stream gives the pending open time to complete if the limit
    // did not hold it back. Without it, the check that fourth is unfinished could pass merely
    // because the task had not run yet.
    std::uint8_t ping = 'p', pong = 0;
    {
      auto got_ = co_await mine[0].send.write_all(std::span(&ping, 1));
      EXPECT_TRUE(got_);
    }
    {
      auto got_ = co_await theirs[0].recv.read_exact(std::span(&pong, 1));
      EXPECT_TRUE(got_);
    }
    {
      auto got_ = co_await theirs[0].send.write_all(std::span(&pong, 1));
      EXPECT_TRUE(got_);
    }
    {
      auto got_ = co_await mine[0].recv.read_exact(std::span(&pong, 1));
      EXPECT_TRUE(got_);
    }
    EXPECT_FALSE(fourth.finished());
    // ...and opens once the first one has ended both ways.
    EXPECT_TRUE(mine[0].send.finish());
    // There is room for one byte in the reads below, so a count of 0 can only mean that the other
    // side has finished and nothing is left.
    std::uint8_t spare = 0;
    {
      auto got_ = co_await theirs[0].recv.read_some(std::span(&spare, 1));
      EXPECT_EQ(*got_, 0u);
    }
    // A bidirectional stream frees its place only when both directions have ended, hence a finish
    // and a read to the end each way. With just one half finished the fourth open would keep
    // waiting.
    EXPECT_TRUE(theirs[0].send.finish());
    {
      auto got_ = co_await mine[0].recv.read_some(std::span(&spare, 1));
      EXPECT_EQ(*got_, 0u);
    }
    auto opened = co_await fourth.join();
    CO_ASSERT_TRUE(opened.has_value());
    CO_ASSERT_TRUE(*opened);
    // The next letter after 'c' shows that the stream accepted below is the fourth and not one of
    // the earlier three.
    std::uint8_t tag = 'd';
    {
      auto got_ = co_await (*opened)->send.write_all(std::span(&tag, 1));
      EXPECT_TRUE(got_);
    }
    auto accepted = co_await p.server.accept_bi();
    CO_ASSERT_TRUE(accepted);
    {
      auto got_ = co_await accepted->recv.read_exact(std::span(&spare, 1));
      EXPECT_TRUE(got_);
    }
    EXPECT_EQ(spare, 'd');
    co_await pair.close();
  };
  loop.run(body());
}

TEST(RemoteNet, LargestFrameCrossesAndFramesFollowIt) {
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect();
    // An event whose body is exactly MAX_FRAME bytes, encoded once: coding
    // 32 MiB of JSON would be most of this test's work, and a loaded machine
    // (or a sanitizer build) stretches it many times over.
    formats::Evt big;
    // The size is worked out from a trial encoding. If the event with empty data took 40 bytes,
    // overhead would be 38 without the two quotes, and data would get MAX_FRAME - 40 letters; with
    // the quotes back, the total is exactly MAX_FRAME. This holds because JSON writes 'x' as a
    // single byte, without an escape.
    big.event = "big";
    big.data = std::string();
    std::size_t overhead = formats::encode_frame(big).size() - 2;  // without ""
    big.data = std::string(MAX_FRAME - overhead - 2, 'x');
    // The text is shared, not copied: the writer task sends it and the test compares against it
    // later. The task's own pointer keeps it alive for as long as the write runs.
    auto big_text = std::make_shared<const std::string>(formats::encode_frame(big));
    CO_ASSERT_EQ(big_text->size(), MAX_FRAME);
    // The small frame follows directly behind the large one, so a reader that took one byte too
    // many or too few of the first would fail to decode this one.
    formats::Frame small = formats::Req{7, std::string("hello"), nullptr};

    auto s = co_await p.client.open_bi();
    CO_ASSERT_TRUE(s);
    // write_frame is write_json_text of the encoded frame.
    auto writer = async::spawn(ex,
                               [](endpoint::SendStream& send, std::shared_ptr<const std::string> a,
                                  formats::Frame b) -> asio::awaitable<bool> {
                                 // The write runs as its own task so that the other end can read
                                 // meanwhile; a body this large may not fit into the stream's
                                 // buffers. The lambda captures nothing and takes parameters,
                                 // which live in the coroutine's frame after the temporary lambda
                                 // is gone. send is still a reference, so s must outlive the join
                                 // below.
                                 auto first =
                                     co_await formats::write_json_text(send, *a, MAX_FRAME);
                                 if (!first) co_return false;
                                 auto second = co_await formats::write_frame(send, b);
                                 if (!second) co_return false;
                                 co_return static_cast<bool>(send.finish());
                               }(s->send, big_text, small));
    auto accepted = co_await p.server.accept_bi();
    CO_ASSERT_TRUE(accepted);
    // The body read under the frame limit, byte for byte (decoding it is the
    // frame codec's business, not the stream's).
    auto first = co_await formats::read_body(accepted->recv, MAX_FRAME);
    // Three layers again: the read may fail, it may succeed with nothing because the stream ended,
    // or it may hold a body. Both checks come before the double dereference.
    CO_ASSERT_TRUE(first) << first.error().text;
    CO_ASSERT_TRUE(first->has_value());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two bodies of 32 MiB
    // each.
    EXPECT_TRUE(**first == *big_text);
    auto second = co_await formats::read_frame(accepted->recv);
    CO_ASSERT_TRUE(second && second->has_value());
    EXPECT_TRUE(**second == small);
    auto end = co_await formats::read_frame(accepted->recv);
    CO_ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value()) << "the stream ends after the two frames";
    {
      // The join gives an optional bool, so comparing it with true rejects both a task without a
      // result and a writer that reported failure.
      auto got_ = co_await writer.join();
      EXPECT_EQ(got_, true);
    }
    co_await pair.close();
  };
  loop.run(body());
}

TEST(RemoteNet, PriorityZeroFrameOvertakesASaturatingStream) {
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p = co_await pair.connect();
    // The writer and reader tasks update these through references while the test reads them, hence
    // the atomics. For the same reason both tasks are joined before the locals go out of scope.
    std::atomic<std::uint64_t> written{0}, read{0};
    std::atomic<bool> stop{false};

    // The bulk stream, priority -1, written as fast as it drains.
    auto bulk = co_await p.client.open_bi();
    CO_ASSERT_TRUE(bulk);
    // Lower numbers yield to higher ones: the urgent stream below keeps the default priority 0 and
    // so goes ahead of this one.
    bulk->send.set_priority(-1);
    auto bulk_writer = async::spawn(ex,
                                    [](endpoint::SendStream& send, std::atomic<std::uint64_t>& n,
                                       std::atomic<bool>& stop) -> asio::awaitable<void> {
                                      std::vector<std::uint8_t> chunk(1 << 20, 0xab);
                                      // The cap of 2 GiB ends the loop should nobody set stop. The
                                      // counter grows only after a whole 1 MiB chunk has been
                                      // taken, so it may lag behind by the chunk in progress.
                                      while (!stop && n < (1ull << 31)) {
                                        auto wrote = co_await send.write_all(chunk);
                                        if (!wrote) break;
                                        n += chunk.size();
                                      }
                                      // A reset gives up what is still queued, whereas a finish
                                      // would promise to deliver it all.
                                      send.reset(0);
                                    }(bulk->send, written, stop));
    auto bulk_in = co_await p.server.accept_bi();
    CO_ASSERT_TRUE(bulk_in);
    auto bulk_reader = async::spawn(
        ex, [](endpoint::RecvStream& recv, std::atomic<std::uint64_t>& n) -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(1 << 16);
          for (;;) {
            auto got = co_await recv.read_some(buf);
            if (!got || *got == 0) break;
            n += *got;
          }
        }(bulk_in->recv, read));

    // Wait until the bulk stream is under way (its buffers filling).
    while (read < (4u << 20)) co_await async::sleep(1ms);

    auto urgent = co_await p.client.open_bi();
    CO_ASSERT_TRUE(urgent);
    EXPECT_EQ(urgent->send.priority(), 0);
    // The count is taken before the ping is sent, so it marks how far the bulk stream had got at
    // that moment.
    std::uint64_t written_before = written;
    {
      formats::Frame ping = formats::Req{1, std::string("ping"), nullptr};
      auto got_ = co_await formats::write_frame(urgent->send, ping);
      EXPECT_TRUE(got_);
    }
    auto urgent_in = co_await p.server.accept_bi();
    CO_ASSERT_TRUE(urgent_in);
    auto frame = co_await formats::read_frame(urgent_in->recv);
    // The counter is read right after the frame, as the bulk reader goes on counting. The bound is
    // relative: with 20 MiB written before the ping, up to 32 MiB may have been read by now.
    std::uint64_t read_by_then = read;
    CO_ASSERT_TRUE(frame && frame->has_value());
    // Bound: the frame arrived before the bulk stream delivered more than what
    // was already queued for it when the frame was sent (send buffer, stream
    // window and the chunk being written), plus 4 MiB.
    EXPECT_LE(read_by_then, written_before + (12u << 20))
        << "the priority 0 frame waited behind the bulk stream";
    // The overtaking means something only while there is competition. Had the bulk writer already
    // ended, the ping would have had the connection to itself.
    EXPECT_FALSE(bulk_writer.finished()) << "the bulk stream was still saturating";

    // The connection's close ends both bulk tasks. (A peer's STOP_SENDING
    // alone does not yet fail a write that waits for room.)
    stop = true;
    p.client.close(0, "done");
    // Both tasks hold references to locals of this coroutine, so it must wait for them before it
    // leaves.
    co_await bulk_writer.join();
    co_await bulk_reader.join();
    co_await pair.close();
  };
  loop.run(body());
}

// A reader that stops reading (STOP_SENDING) makes the peer's writes fail
// promptly with a clear error, whether the writer is waiting for room at that
// moment or writes later; the reader's own sending half keeps working.
TEST(RemoteNet, StoppedReaderFailsThePeersWritesAndKeepsItsOwnHalf) {
  // The first round floods the stream so that the writer is stuck waiting when the stop arrives;
  // the second writes 16 bytes, lets that write succeed and tries again after the stop.
  for (bool writer_waiting : {true, false}) {
    Loop loop;
    EndpointPair pair(loop.executor());
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto p = co_await pair.connect();
      auto s = co_await p.client.open_bi();
      CO_ASSERT_TRUE(s);
      // Writes 1 MiB chunks until a write fails (or 1 GiB went through).
      auto writer = async::spawn(ex,
                                 [](endpoint::SendStream& send,
                                    bool flood) -> asio::awaitable<std::optional<StreamError>> {
                                   // The flood is up to 1024 chunks of 1 MiB, the other round one
                                   // chunk of 16 bytes. The task returns the error of the first
                                   // failed write, or nullopt if they all went through.
                                   std::vector<std::uint8_t> chunk(flood ? 1u << 20 : 16u, 0x5a);
                                   for (int i = 0; i < (flood ? 1024 : 1); ++i) {
                                     auto wrote = co_await send.write_all(chunk);
                                     if (!wrote) co_return wrote.error();
                                   }
                                   co_return std::nullopt;
                                 }(s->send, writer_waiting));
      auto in = co_await p.server.accept_bi();
      CO_ASSERT_TRUE(in);
      // Sixteen bytes are the whole message in the quiet round. In the flood they are only the
      // start of the first chunk, and as the rest stays unread the writer runs out of room.
      std::vector<std::uint8_t> first(16);
      {
        auto got_ = co_await in->recv.read_exact(first);
        EXPECT_TRUE(got_);
      }
      // The small write has to be complete before the release, or the stop could overtake it and
      // make it fail as well.
      if (!writer_waiting) {
        auto done = co_await writer.join();
        CO_ASSERT_TRUE(done.has_value());
        EXPECT_EQ(*done, std::nullopt) << "the write before the stop succeeds";
      }
      in->recv.release(77);
      // Our own half still carries a frame to the peer after the release.
      formats::Frame reply = formats::Req{1, std::string("still here"), nullptr};
      {
        auto got_ = co_await formats::write_frame(in->send, reply);
        EXPECT_TRUE(got_) << (got_ ? "" : got_.error().text);
      }
      EXPECT_TRUE(in->send.finish());
      auto answer = co_await formats::read_frame(s->recv);
      CO_ASSERT_TRUE(answer && answer->has_value());
      EXPECT_TRUE(**answer == reply);

      std::optional<StreamError> failure;
      if (writer_waiting) {
        // Each layer has its own meaning: an empty done is the 10 s limit, an empty *done a task
        // without a result, and an empty **done a writer that saw no error. The third is caught by
        // the check on failure after the branch.
        auto done = co_await async::timeout(10s, writer.join());
        CO_ASSERT_TRUE(done.has_value()) << "the writer still waits after the peer stopped reading";
        CO_ASSERT_TRUE(done->has_value());
        failure = **done;
      } else {
        // Nobody reads these 4 MiB. The time limit turns a write that ignores the stop into a
        // failed assertion instead of a hanging test.
        std::vector<std::uint8_t> more(4u << 20, 1);
        auto wrote = co_await async::timeout(10s, s->send.write_all(more));
        CO_ASSERT_TRUE(wrote.has_value()) << "a write after the stop hangs";
        CO_ASSERT_FALSE(*wrote) << "a write after the stop reported success";
        failure = wrote->error();
      }
      CO_ASSERT_TRUE(failure.has_value()) << "every chunk was written although the peer stopped";
      EXPECT_EQ(failure->kind, StreamError::Kind::Stream);
      EXPECT_NE(failure->text.find("stopped reading"), std::string::npos) << failure->text;
      // Later writes and the finish fail at once with the same reason.
      std::uint8_t byte = 0;
      {
        auto got_ = co_await s->send.write_all(std::span(&byte, 1));
        EXPECT_FALSE(got_);
      }
      EXPECT_FALSE(s->send.finish());
      // The stop concerns one direction of one stream, so the connection itself must not have
      // closed.
      EXPECT_TRUE(p.client.close_state().is_open()) << "only the stream ended";
      co_await pair.close();
    };
    loop.run(body());
  }
}

TEST(RemoteNet, ExporterAgreesWithinAConnectionAndDiffersAcross) {
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    auto one = co_await pair.connect();
    // The second connection joins the same two endpoints with the same keys, so a difference
    // between the two bindings has to come from the handshake itself.
    auto two = co_await pair.connect();
    auto a1 = endpoint::channel_binding(one.client);
    auto b1 = endpoint::channel_binding(one.server);
    auto a2 = endpoint::channel_binding(two.client);
    auto b2 = endpoint::channel_binding(two.server);
    CO_ASSERT_TRUE(a1 && b1 && a2 && b2);
    EXPECT_EQ(*a1, *b1);
    EXPECT_EQ(*a2, *b2);
    EXPECT_NE(*a1, *a2);
    // Another label gives other bytes.
    auto other = one.client.export_keying_material("EXPORTER-other", {}, 32);
    CO_ASSERT_TRUE(other);
    // With three iterators std::equal reads as many bytes of a1 as other holds, 32 here, so the
    // binding must be at least that long.
    EXPECT_FALSE(std::equal(other->begin(), other->end(), a1->begin()));
    co_await pair.close();
  };
  loop.run(body());
}

TEST(RemoteNet, GracefulCloseTellsEveryPeerAndStopsAccepting) {
  Loop loop;
  auto server = make_endpoint(loop.executor(), {REMOTE});
  auto first = make_endpoint(loop.executor(), {});
  auto second = make_endpoint(loop.executor(), {});
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto p1 = co_await connect_pair(first, server);
    auto p2 = co_await connect_pair(second, server);
    // A stream waiting on the server side ends with the close.
    auto waiting = async::spawn(ex, p1.server.accept_bi());
    // The accept is already pending when the close begins, which checks that a waiting accept is
    // released with an empty result instead of being left behind.
    auto acceptor = async::spawn(ex, server.accept());
    co_await endpoint::close_endpoint(server.relay_setting(), server);
    {
      auto got_ = co_await p1.client.closed();
      EXPECT_EQ(got_, close_state(Kind::PeerApplication));
    }
    {
      auto got_ = co_await p2.client.closed();
      EXPECT_EQ(got_, close_state(Kind::PeerApplication));
    }
    // Here only the kind matters: the server's own handle counts the end as its own doing, while
    // both clients above see a close by the peer.
    EXPECT_EQ(p1.server.close_state().kind, Kind::ClosedByUs);
    auto accepted = co_await acceptor.join();
    CO_ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, std::nullopt);
    auto stream = co_await waiting.join();
    // The waiting task must come to an end with a value, and that value must be a failed accept. A
    // wait that outlived its connection would hang on the join.
    CO_ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(*stream);
    // A closed endpoint dials nothing.
    {
      auto got_ = co_await server.connect(first.loopback_address(), first.public_key(), REMOTE);
      EXPECT_FALSE(got_);
    }
    // These endpoints were made one by one, without an EndpointPair, so each needs its own close.
    // The server was closed above.
    co_await first.close();
    co_await second.close();
  };
  loop.run(body());
}

TEST(RemoteNet, DroppedHandlesCloseTheConnection) {
  Loop loop;
  EndpointPair pair(loop.executor());
  auto body = [&]() -> asio::awaitable<void> {
    auto p = co_await pair.connect();
    // This second handle to the server's side outlives p. Both handles in p are destroyed on the
    // next line, and without this copy there would be none left to ask how the connection ended.
    endpoint::Connection kept = p.server;
    { auto gone = std::move(p); }
    auto seen = co_await kept.closed();
    EXPECT_EQ(seen, close_state(Kind::PeerApplication));
    co_await pair.close();
  };
  loop.run(body());
}

// The peer runs in a child process: it sees our key, a connection kept quiet
// by the application for twice the idle time-out stays up (keep-alive), and
// once the peer is frozen the connection ends with the idle time-out.
TEST(RemoteNet, PeerInAChildProcessKeepsAliveThenTimesOut) {
  const double scale = 0.1;  // idle time-out 1.5 s, keep-alive 0.5 s
  Timing timing = Timing{}.scaled(scale);
  kestrun::ChildCommand cmd;
  cmd.program = kestrun_test::test_binary_dir() + "/tests/remote_quic_peer";
  cmd.arg(std::to_string(scale));
  cmd.stdout_mode = kestrun::ChildStdio::Pipe;
  // If the test process dies, the kernel kills the child too. A child frozen by SIGSTOP could not
  // exit by itself.
  cmd.parent_death_signal = SIGKILL;
  auto child = kestrun::spawn_child(cmd);
  ASSERT_TRUE(child) << child.error();
  // "<port> <key hex>\n"
  std::string line;
  pollfd pfd{child->stdout_pipe.get(), POLLIN, 0};
  // The line may arrive in pieces, so reading goes on until the newline. The 10 s limit applies to
  // each wait, not to the total. A time-out, a poll error or the end of the child's output leaves
  // the line incomplete, and the check of port and key decides.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10'000) > 0) {
    char buf[256];
    auto n = read(pfd.fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // A failed extraction leaves port at 0, so port 0 doubles as the sign of an unusable line.
  unsigned port = 0;
  std::string hex;
  std::istringstream(line) >> port >> hex;
  auto peer_key = parse_key_text(hex);
  ASSERT_TRUE(port && peer_key) << "peer said: " << line;

  {
    Loop loop;
    auto my_key = endpoint::SecretKey::generate();
    auto client = make_endpoint(loop.executor(), {}, my_key, timing);
    auto body = [&]() -> asio::awaitable<void> {
      endpoint::UdpAddress to(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
      auto conn = co_await client.connect(to, *peer_key, REMOTE);
      CO_ASSERT_TRUE(conn) << conn.error();
      EXPECT_EQ(conn->remote_key(), *peer_key);
      auto s = co_await conn->open_bi();
      CO_ASSERT_TRUE(s);
      // (Built apart: GCC 12 mis-compiles a braced literal in a coroutine.)
      nlohmann::json params = nlohmann::json::object();
      // Twice the scaled time-out of 1.5 s asks for an answer after 3 s. Without keep-alives every
      // 0.5 s the connection would have timed out halfway, so an answer at all proves that they
      // work.
      params["delayMs"] = 2 * timing.idle_timeout.count();
      formats::Frame request = formats::Req{1, std::string("whoami"), params};
      {
        auto got_ = co_await formats::write_frame(s->send, request);
        EXPECT_TRUE(got_);
      }
      auto answer = co_await formats::read_frame(s->recv);
      CO_ASSERT_TRUE(answer) << answer.error().text;
      CO_ASSERT_TRUE(answer->has_value());
      // get_if yields null when the frame is not a response, so a wrong kind of frame ends in the
      // assertion below and not in an exception.
      auto* res = std::get_if<formats::Res>(&**answer);
      CO_ASSERT_NE(res, nullptr);
      // The peer reports the key it saw in the handshake, so this confirms our identity from the
      // other process.
      EXPECT_EQ(res->result, nlohmann::json(key_hex(my_key.public_key())));

      // A stopped process keeps its socket but sends nothing, not even a close, so silence is all
      // the client can notice. SIGKILL still ends it afterwards, since that signal also works on a
      // stopped process.
      CO_ASSERT_TRUE(child->kill(SIGSTOP));
      {
        auto got_ = co_await conn->closed();
        EXPECT_EQ(got_, close_state(Kind::TimedOut));
      }
      co_await client.close();
    };
    loop.run(body());
  }
  (void)child->kill(SIGKILL);
  (void)child->wait();
}

}  // namespace
