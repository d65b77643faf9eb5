// A bad network for a TCP road on loopback (the relay's WebSocket): a proxy
// in front of a server that delays and rate-limits each direction and can cut
// every connection it carries, as a NAT or a Wi-Fi hand-over drops them.
// Clients connect to port(); each connection gets one to the server.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrun_test {

class ImpairedStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `delay` each way; `rate_bits` per second each way (0: no limit).
  ImpairedStream(unsigned short server_port, std::chrono::milliseconds delay = {},
                 std::uint64_t rate_bits = 0)
      : server_port_(server_port), delay_(delay), rate_bits_(rate_bits) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ImpairedStream() {
    stop_ = true;
    acceptor_.join();
    ::close(listener_);
    cut();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }
  ImpairedStream(const ImpairedStream&) = delete;
  ImpairedStream& operator=(const ImpairedStream&) = delete;

  unsigned short port() const { return port_; }
  // Ends every connection carried so far; new ones are taken as before.
  void cut() {
    std::lock_guard lock(mu_);
    for (auto& pipe : pipes_) pipe->end();
    pipes_.clear();
  }
  // Connections accepted so far.
  unsigned accepted() const { return accepted_; }

 private:
  // One direction of one connection: bytes read from `from`, written to `to`
  // once their delay and the rate allow.
  struct Pipe {
    int from, to;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool done = false;
    void end() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      ready.notify_all();
      shutdown(from, SHUT_RDWR);
      shutdown(to, SHUT_RDWR);
    }
  };

  static sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = loopback(server_port_);
      if (connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto up = std::make_shared<Pipe>();
      up->from = client;
      up->to = server;
      auto down = std::make_shared<Pipe>();
      down->from = server;
      down->to = client;
      std::lock_guard lock(mu_);
      pipes_.push_back(up);
      pipes_.push_back(down);
      for (auto& p : {up, down}) {
        threads_.emplace_back([this, p] { read_side(*p); });
        threads_.emplace_back([this, p] { write_side(*p); });
      }
      // The sockets close when both directions are done with them.
      threads_.emplace_back([up, down, client, server] {
        for (auto* p : {up.get(), down.get()}) {
          std::unique_lock lock(p->mu);
          p->ready.wait(lock, [&] { return p->done && p->queue.empty(); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(client);
        ::close(server);
      });
    }
  }

  void read_side(Pipe& p) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      auto n = recv(p.from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(p.mu);
        p.queue.emplace_back(Clock::now() + delay_, std::string(buf.data(), n));
      }
      p.ready.notify_all();
    }
    p.end();
  }

  void write_side(Pipe& p) {
    Clock::time_point line_free{};
    for (;;) {
      std::string bytes;
      {
        std::unique_lock lock(p.mu);
        p.ready.wait(lock, [&] { return p.done || !p.queue.empty(); });
        if (p.queue.empty()) break;
        auto at = p.queue.front().first;
        lock.unlock();
        std::this_thread::sleep_until(std::max(at, line_free));
        lock.lock();
        if (p.queue.empty()) break;
        bytes = std::move(p.queue.front().second);
        p.queue.pop_front();
      }
      if (rate_bits_)
        line_free = std::max(line_free, Clock::now()) +
                    std::chrono::nanoseconds(bytes.size() * 8'000'000'000ull / rate_bits_);
      if (send(p.to, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
    }
    {
      std::lock_guard lock(p.mu);
      p.queue.clear();
    }
    p.end();  // one direction gone ends the connection
  }

  unsigned short server_port_;
  std::chrono::milliseconds delay_;
  std::uint64_t rate_bits_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards pipes_ and threads_
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrun_test
