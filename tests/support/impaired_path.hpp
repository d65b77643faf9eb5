// A bad network on loopback, for the tests and the benchmarks of remote
// control: a datagram forwarder between one client and a server that loses,
// delays, jitters, reorders, duplicates and rate-limits what crosses it (a
// drop-tail bottleneck: a rate cap behind a queue, loss applied before the
// queue, counting what the queue drops), each way on its own seeded random
// sequence (the same seed gives the same run),
// and plays two events on demand: a NAT rebinding (its side toward the server
// changes port mid-session, as a NAT whose mapping timed out) and a blackout
// of a given length. The client dials address(); the server sees the
// forwarder's own socket.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace kestrun_test {

// How one direction of the path behaves.
struct Impairment {
  double loss = 0;                       // share of datagrams dropped, 0..1
  std::chrono::microseconds delay{0};    // one-way delay
  std::chrono::microseconds jitter{0};   // extra delay drawn from 0..jitter (order kept)
  bool jitter_both_ways = false;         // drawn from -jitter..+jitter instead (order kept)
  double reorder = 0;                    // share held back past the next ones
  double duplicate = 0;                  // share sent twice
  std::uint64_t rate_bits = 0;           // bits per second, 0: no limit
  std::size_t queue_bytes = 256u << 10;  // the rate limiter's buffer; beyond it, drops
  std::chrono::microseconds queue{0};    // the buffer as time at the rate (set: replaces bytes)
};

// A drop-tail bottleneck on `shape`: `rate_bits` per second behind a queue
// that holds `queue` worth of it.
inline Impairment bottleneck(Impairment shape, std::uint64_t rate_bits,
                             std::chrono::milliseconds queue) {
  shape.rate_bits = rate_bits;
  shape.queue = queue;
  return shape;
}

// The same behaviour both ways: `rtt` is split into two equal one-way delays.
inline Impairment symmetric(double loss, std::chrono::milliseconds rtt,
                            std::chrono::milliseconds jitter = {}, double reorder = 0,
                            std::uint64_t rate_bits = 0) {
  Impairment i;
  i.loss = loss;
  i.delay = std::chrono::duration_cast<std::chrono::microseconds>(rtt) / 2;
  i.jitter = jitter;
  i.reorder = reorder;
  i.rate_bits = rate_bits;
  return i;
}

class ImpairedPath {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = boost::asio::ip::udp::endpoint;

  explicit ImpairedPath(Address server, Impairment to_server = {}, Impairment to_client = {},
                        std::uint64_t seed = 1)
      : server_port_(server.port()) {
    ways_[0].shape = to_server;
    ways_[1].shape = to_client;
    ways_[0].random.seed(seed * 2 + 1);
    ways_[1].random.seed(seed * 2 + 2);
    front_ = bound_socket();
    back_ = bound_socket();
    thread_ = std::thread([this] { run(); });
  }
  ~ImpairedPath() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  ImpairedPath(const ImpairedPath&) = delete;
  ImpairedPath& operator=(const ImpairedPath&) = delete;

  // The address the client dials.
  Address address() const {
    return Address(boost::asio::ip::address_v4::loopback(), port_of(front_));
  }
  // The port the server sees datagrams come from (changes with rebind()).
  unsigned short server_side_port() const { return back_port_; }

  // Changes both directions' behaviour from now on.
  void set(Impairment to_server, Impairment to_client) {
    std::lock_guard lock(mu_);
    ways_[0].shape = to_server;
    ways_[1].shape = to_client;
  }
  // NAT rebinding: from now on datagrams reach the server from a new port,
  // and what the server sends to the old one is lost.
  void rebind() {
    rebind_asked_ = true;
    while (rebind_asked_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Everything both ways is dropped for `length` from now.
  void blackout(std::chrono::milliseconds length) {
    std::lock_guard lock(mu_);
    dark_until_ = Clock::now() + length;
  }
  // From now on every datagram is dropped.
  void cut() { cut_ = true; }
  // Drops one datagram in `n` each way, on a fixed pattern (0: none).
  void lose_one_in(unsigned n) { lose_one_in_ = n; }
  // Keeps datagrams back until release(), which sends them on in order.
  void hold() { hold_ = true; }
  void release() { hold_ = false; }
  // Datagrams passed on so far, both ways.
  unsigned forwarded() const { return forwarded_; }
  // Datagrams dropped so far, both ways.
  unsigned dropped() const { return dropped_; }
  // One direction's count of datagrams that arrived at the path and of those
  // its bottleneck queue dropped (0: toward the server, 1: toward the client).
  enum Direction { ToServer = 0, ToClient = 1 };
  unsigned arrived(Direction way) const { return arrived_[way]; }
  unsigned queue_dropped(Direction way) const { return queue_dropped_[way]; }
  // The size of every datagram that arrived, both ways, in order.
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  bool saw_larger_than(std::size_t n) const {
    for (auto size : sizes())
      if (size > n) return true;
    return false;
  }

 private:
  struct Pending {
    Clock::time_point at;
    std::uint64_t order;
    int way;  // 0: toward the server
    std::string bytes;
    bool operator>(const Pending& o) const { return at != o.at ? at > o.at : order > o.order; }
  };
  struct Way {
    Impairment shape;
    std::mt19937_64 random;
    Clock::time_point line_free{};  // the rate limiter's link is busy until then
    Clock::time_point last_out{};   // latest delivery in order (jitter keeps the order)
    unsigned pattern = 0;           // lose_one_in's counter
    double draw() { return std::uniform_real_distribution<double>(0, 1)(random); }
  };

  static int bound_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
  }
  static unsigned short port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Decides the fate of one arriving datagram (under mu_).
  void admit(int way, std::string bytes, Clock::time_point now) {
    sizes_.push_back(bytes.size());
    ++arrived_[way];
    Way& w = ways_[way];
    if (cut_ || now < dark_until_) {
      ++dropped_;
      return;
    }
    if (unsigned n = lose_one_in_; n && (++w.pattern * 2654435761u) % n == 0) {
      ++dropped_;
      return;
    }
    const Impairment& s = w.shape;
    if (s.loss > 0 && w.draw() < s.loss) {
      ++dropped_;
      return;
    }
    Clock::time_point leave = now;
    if (s.rate_bits) {
      auto busy = std::max(w.line_free, now);
      const auto room =
          s.queue.count() > 0
              ? std::chrono::nanoseconds(s.queue)
              : std::chrono::nanoseconds(s.queue_bytes * 8'000'000'000ull / s.rate_bits);
      if (busy - now > room) {
        ++dropped_;  // the buffer is full: tail drop
        ++queue_dropped_[way];
        return;
      }
      w.line_free = busy + std::chrono::nanoseconds(bytes.size() * 8'000'000'000ull / s.rate_bits);
      leave = w.line_free;
    }
    auto at = leave + s.delay;
    if (s.jitter.count() > 0) {
      const double spread = s.jitter_both_ways ? 2 * w.draw() - 1 : w.draw();
      at += std::chrono::microseconds(
          static_cast<std::int64_t>(spread * static_cast<double>(s.jitter.count())));
    }
    bool reordered = s.reorder > 0 && w.draw() < s.reorder;
    if (reordered) {
      // Overtaken by what follows within a few milliseconds.
      at = std::max(at, w.last_out) + std::chrono::milliseconds(5) + s.jitter;
    } else {
      at = std::max(at, w.last_out);
      w.last_out = at;
    }
    bool twice = s.duplicate > 0 && w.draw() < s.duplicate;
    if (twice) queue_.push(Pending{at + std::chrono::milliseconds(1), next_order_++, way, bytes});
    queue_.push(Pending{at, next_order_++, way, std::move(bytes)});
  }

  void deliver(const Pending& p) {
    ++forwarded_;
    if (p.way == 0) {
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      server.sin_port = htons(server_port_);
      sendto(back_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&server),
             sizeof server);
    } else if (have_client_) {
      sendto(front_, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client_),
             sizeof client_);
    }
  }

  void run() {
    back_port_ = port_of(back_);
    std::vector<char> buf(65536);
    std::vector<Pending> held;
    while (!stop_) {
      if (rebind_asked_) {
        int fresh = bound_socket();
        int old = back_;
        back_ = fresh;
        back_port_ = port_of(fresh);
        ::close(old);
        rebind_asked_ = false;
      }
      auto now = Clock::now();
      int wait_ms = 5;
      {
        std::lock_guard lock(mu_);
        while (!queue_.empty() && queue_.top().at <= now) {
          if (hold_)
            held.push_back(queue_.top());
          else
            deliver(queue_.top());
          queue_.pop();
        }
        if (!hold_ && !held.empty()) {
          for (auto& p : held) deliver(p);
          held.clear();
        }
        if (!queue_.empty()) {
          auto until = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.top().at - now);
          wait_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 5));
        }
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, wait_ms) <= 0) continue;
      for (int way = 0; way < 2; ++way) {
        if (!(fds[way].revents & POLLIN)) continue;
        // Everything waiting on this socket, stamped with one arrival time.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          auto n = recvfrom(way == 0 ? front_ : back_, buf.data(), buf.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          if (way == 0) {
            client_ = from;
            have_client_ = true;
          }
          admit(way, std::string(buf.data(), static_cast<std::size_t>(n)), Clock::now());
        }
      }
    }
  }

  unsigned short server_port_;
  int front_ = -1;
  int back_ = -1;
  std::atomic<unsigned short> back_port_{0};
  sockaddr_in client_{};
  bool have_client_ = false;  // touched by the thread only

  mutable std::mutex mu_;  // guards ways_, queue_, dark_until_, sizes_
  Way ways_[2];
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> queue_;
  std::uint64_t next_order_ = 0;
  Clock::time_point dark_until_{};
  std::vector<std::size_t> sizes_;

  std::atomic<bool> cut_{false};
  std::atomic<unsigned> lose_one_in_{0};
  std::atomic<bool> hold_{false};
  std::atomic<bool> rebind_asked_{false};
  std::atomic<unsigned> forwarded_{0};
  std::atomic<unsigned> dropped_{0};
  std::atomic<unsigned> arrived_[2] = {0, 0};
  std::atomic<unsigned> queue_dropped_[2] = {0, 0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrun_test
