// The relay server's start in a network namespace of its own, for the relay
// tests: the start looks for the computer's local-network address the way it
// does on a real computer, so the network it sees must be one made here. The
// namespace is entered before anything else happens; when it cannot be made,
// nothing is configured and the program exits with 77 (the test skips).
//
// usage: remote_netns_relay <remote dir> lan|loopback
//   lan       loopback up, plus the address 10.213.0.2/24 with a default route
//   loopback  loopback up and nothing else: no usable local-network address
//
// Prints one line per fact, then exits 0 (or 1 when the start failed):
//   log <text>    every log record
//   lan <url>     the local-network URL ("lan -" without one)
//   local <url>   the loopback URL
//   ping <line>   the status line that GET /ping got on the local-network URL
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "core/log/log.hpp"
#include "peer/relays/server.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace relays = kestrun::relays;
namespace asio = boost::asio;

namespace {

constexpr int SKIP = 77;

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A network namespace for this process alone: directly when we may, else
// inside a user namespace of our own (mapping our ids, so that files we write
// keep our owner).
bool enter_network_namespace() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

sockaddr_in ipv4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

// Only ever called inside the new namespace.
bool configure(bool lan) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = true;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  ok = ok && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
  if (lan) {
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto address = ipv4("10.213.0.2");
    std::memcpy(&alias.ifr_addr, &address, sizeof address);
    ok = ok && ioctl(fd, SIOCSIFADDR, &alias) == 0;
    auto mask = ipv4("255.255.255.0");
    std::memcpy(&alias.ifr_netmask, &mask, sizeof mask);
    ok = ok && ioctl(fd, SIOCSIFNETMASK, &alias) == 0;
    rtentry route{};
    auto any = ipv4("0.0.0.0");
    std::memcpy(&route.rt_dst, &any, sizeof any);
    std::memcpy(&route.rt_genmask, &any, sizeof any);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    ok = ok && ioctl(fd, SIOCADDRT, &route) == 0;
  }
  ::close(fd);
  return ok;
}

// The status line of GET /ping on `url`, or the error.
std::string ping(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "bad url";
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(u->host()),
                                           static_cast<unsigned short>(u->port_number())));
    std::string request = "GET /ping HTTP/1.1\r\nHost: " + std::string(u->encoded_host_and_port()) +
                          "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    asio::streambuf answer;
    asio::read_until(socket, answer, "\r\n");
    std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    return line.substr(0, line.find("\r\n"));
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: remote_netns_relay <remote dir> lan|loopback\n");
    return 2;
  }
  // Before any thread exists: a namespace entered later would hold only the
  // calling thread.
  if (!enter_network_namespace()) return SKIP;
  const bool lan = std::string(argv[2]) == "lan";
  if (!configure(lan)) return SKIP;

  std::mutex mu;
  // The library's records, debug ones included, as "log" lines.
  kestrun::log::testing::FacadeCapture capture(
      [&mu](kestrun::log::Level, std::string_view, std::string_view text) {
        std::lock_guard lock(mu);
        std::printf("log %.*s\n", static_cast<int>(text.size()), text.data());
      });
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  int status = 0;
  {
    relays::RelayServerOptions options;
    options.remote_dir = argv[1];
    auto started = relays::start_relay_server(io.get_executor(), options);
    std::string facts;
    if (!started) {
      facts = "error " + started.error() + "\n";
      status = 1;
    } else {
      auto& server = started->first;
      facts = "lan " + server.lan_url().value_or("-") + "\n";
      facts += "local " + server.local_url() + "\n";
      if (server.lan_url()) facts += "ping " + ping(*server.lan_url()) + "\n";
    }
    std::lock_guard lock(mu);
    std::fputs(facts.c_str(), stdout);
    std::fflush(stdout);
  }  // the last handle goes: the server stops
  guard.reset();
  runner.join();
  return status;
}
