// A UDP socket on the loopback interface with large buffers, for the plain
// UDP floors the network benchmarks measure against.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrun_bench {

// Bound to 127.0.0.1 on a free port, with `buffer` bytes of socket buffer
// each way; `addr` receives the bound address.
inline int loopback_udp_socket(sockaddr_in& addr, int buffer = 8 << 20) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

}  // namespace kestrun_bench
