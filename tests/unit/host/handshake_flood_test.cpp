// A flood of client Initials at the host: copies of one real client's first
// packet under new connection ids, about 1,000 a second from another machine
// (127.0.0.2), never followed up. The host keeps its memory bounded and a
// paired phone is answered meanwhile.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/first_initial.hpp"
#include "tests/support/initial_forge.hpp"
#include "unit/host/host_fixture.hpp"

using namespace kestrun_test::host_fixture;
using nlohmann::json;

namespace {

std::int64_t resident_bytes() {
  ::malloc_trim(0);  // what the allocator holds free goes back, as the program's trim does
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Sends `count` forged Initials to `to`, one a millisecond, from 127.0.0.2.
class InitialFlood {
 public:
  InitialFlood(const kestrun_test::InitialForge& forge, const asio::ip::udp::endpoint& to,
               int count)
      : thread_([this, &forge, to, count] {
          int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in from{};
          from.sin_family = AF_INET;
          from.sin_addr.s_addr = htonl(0x7f000002);
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
          auto next = std::chrono::steady_clock::now();
          for (int i = 0; i < count; ++i) {
            auto packet = forge.with_new_id();
            ::sendto(fd, packet.data(), packet.size(), 0, to.data(), to.size());
            sent_ = i + 1;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
          }
          ::close(fd);
          done_ = true;
        }) {}
  ~InitialFlood() { thread_.join(); }
  bool done() const { return done_; }
  int sent() const { return sent_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace

TEST(RemoteHost, InitialFloodKeepsMemoryBoundedAndThePhoneAnswered) {
  OnePhoneHost fixture;
  auto& phone = fixture.phone;
  fixture.run([&](HostPtr& h, HostEvents& events) -> asio::awaitable<void> {
    auto first = co_await kestrun_test::first_initial_of_a_dial();
    auto forge = kestrun_test::InitialForge::from(first);
    CO_ASSERT_TRUE(forge) << "the dial's first datagram is no Initial";
    const std::int64_t before = resident_bytes();
    std::optional<InitialFlood> flood;
    flood.emplace(*forge, h->endpoint.loopback_address(), 3000);
    co_await async::sleep(800ms);  // well under way

    const auto asked = std::chrono::steady_clock::now();
    co_await connect_phone(phone, *h);
    co_await expect_registration(events);
    auto hello = co_await expect_event<host::event::Request>(events);
    EXPECT_EQ(hello.method, "hello");
    hello.reply.send(json::object());
    auto answer = co_await read_answer(phone);
    EXPECT_TRUE(answer.ok);
    const auto took = std::chrono::steady_clock::now() - asked;
    const int sent_by_then = flood->sent();

    while (!flood->done()) co_await async::sleep(50ms);
    const std::int64_t grown = resident_bytes() - before;
    flood.reset();
    std::printf(
        "hello answered in %lld ms with %d Initials sent; resident memory grew %lld KB\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        sent_by_then, static_cast<long long>(grown / 1024));
    EXPECT_LT(sent_by_then, 3000) << "the hello came after the flood";
    // 3,000 handshakes kept would hold about 300 MB. The address sanitizer
    // holds freed blocks back for a while, so it gets more room.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(grown, 128 << 20);
#else
    EXPECT_LT(grown, 32 << 20);
#endif
  });
}
