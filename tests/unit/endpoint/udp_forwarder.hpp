// A datagram forwarder between one client and a server on loopback, for
// tests that need to see, drop or hold back what crosses the wire.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/endpoint/endpoint.hpp"

namespace kestrun_test {

class UdpForwarder {
 public:
  explicit UdpForwarder(kestrun::endpoint::UdpAddress server) : server_(server) {
    front_ = bound_socket();
    back_ = bound_socket();
    thread_ = std::thread([this] { run(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // The address the client dials.
  kestrun::endpoint::UdpAddress address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return kestrun::endpoint::UdpAddress(boost::asio::ip::address_v4::loopback(),
                                         ntohs(a.sin_port));
  }
  // From now on every datagram is dropped.
  void cut() { cut_ = true; }
  // Drops one datagram in `n` (0: none).
  void lose_one_in(unsigned n) { lose_ = n; }
  // Keeps datagrams back until release(), which sends them on in order.
  void hold() { hold_ = true; }
  void release() { hold_ = false; }
  // Datagrams passed on so far, both ways.
  unsigned forwarded() const { return forwarded_; }
  // The size of every datagram that arrived, both ways, in order.
  std::vector<std::size_t> sizes() const {
    std::lock_guard lock(sizes_mu_);
    return sizes_;
  }
  bool saw_larger_than(std::size_t n) const {
    for (auto size : sizes())
      if (size > n) return true;
    return false;
  }

 private:
  static int bound_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
  }
  void record(std::size_t n) {
    std::lock_guard lock(sizes_mu_);
    sizes_.push_back(n);
  }
  bool lost() {
    unsigned n = lose_;
    return n && (++counter_ * 2654435761u) % n == 0;
  }
  void run() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_.port());
    sockaddr_in client{};
    bool have_client = false;
    std::vector<char> buf(65536);
    // Held datagrams: toward the server or not, and the bytes.
    std::vector<std::pair<bool, std::string>> held;
    auto pass = [&](bool to_server, const char* data, std::size_t n) {
      if (hold_) {
        held.emplace_back(to_server, std::string(data, n));
        return;
      }
      ++forwarded_;
      if (to_server)
        sendto(back_, data, n, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
      else
        sendto(front_, data, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    };
    while (!stop_) {
      if (!hold_ && !held.empty()) {
        for (auto& [to_server, bytes] : held) pass(to_server, bytes.data(), bytes.size());
        held.clear();
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n =
            recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) record(static_cast<std::size_t>(n));
        if (n > 0 && !cut_ && !lost()) {
          client = from;
          have_client = true;
          pass(true, buf.data(), static_cast<std::size_t>(n));
        }
      }
      if (fds[1].revents & POLLIN) {
        auto n = recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) record(static_cast<std::size_t>(n));
        if (n > 0 && !cut_ && have_client && !lost())
          pass(false, buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  kestrun::endpoint::UdpAddress server_;
  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> cut_{false};
  std::atomic<unsigned> lose_{0};
  std::atomic<bool> hold_{false};
  std::atomic<unsigned> forwarded_{0};
  unsigned counter_ = 0;
  mutable std::mutex sizes_mu_;
  std::vector<std::size_t> sizes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kestrun_test
