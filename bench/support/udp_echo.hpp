// A UDP echo on loopback with one thread per side: the round-trip floor of
// the endpoint benchmarks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench/support/measure.hpp"

namespace kestrun_bench {

// A UDP socket on 127.0.0.1 with a system port (written to `addr`) and 4 MB
// buffers each way.
inline int udp_socket(sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// A UDP echo on a thread of its own, for the round-trip floor: one thread
// per side, as the endpoints have.
class UdpEcho {
  using Clock = std::chrono::steady_clock;

 public:
  UdpEcho() : client_(udp_socket(client_address_)), server_(udp_socket(server_address_)) {
    thread_ = std::thread([this] {
      char buf[64];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = recvfrom(server_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 1) break;  // the one-byte datagram ends the echo
        sendto(server_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
      }
    });
  }
  ~UdpEcho() {
    char end = 0;
    sendto(client_, &end, 1, 0, reinterpret_cast<sockaddr*>(&server_address_),
           sizeof server_address_);
    thread_.join();
    close(client_);
    close(server_);
  }
  // The median round trip of `count` 64-byte datagrams sent back to back.
  double median_trip(int count) {
    char buf[64] = {1};
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      sendto(client_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&server_address_),
             sizeof server_address_);
      recv(client_, buf, sizeof buf, 0);
      trips.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return kestrun_bench::median(trips);
  }

 private:
  sockaddr_in client_address_{}, server_address_{};
  int client_, server_;
  std::thread thread_;
};

}  // namespace kestrun_bench
