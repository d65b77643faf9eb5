// The application's relay server on loopback, for the tests of the relays and
// of the rooms over them.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/process/child.hpp"
#include "peer/relays/server.hpp"
#include "unit/support/test_dirs.hpp"

namespace kestrun_test {

// A relay server's options: its remote folder (mode.json) and the address of
// its local-network listener, a loopback address of the test's choice
// (nullptr: the computer has none).
inline kestrun::relays::RelayServerOptions loopback_relay_options(
    const std::filesystem::path& remote_dir, const char* lan_ip) {
  kestrun::relays::RelayServerOptions o;
  o.remote_dir = remote_dir;
  std::string ip = lan_ip ? lan_ip : "";
  o.find_lan_ip = [ip](std::uint16_t port) -> std::optional<boost::asio::ip::tcp::endpoint> {
    if (ip.empty()) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port);
  };
  return o;
}

// The standalone relay program on a free loopback port (or on `listen`, as
// a relay restarted where it was), over https when a certificate and key are
// given; stopped with the object. `address` is "127.0.0.1:PORT", empty when
// the program did not start or did not say within 20 s where it listens.
struct RelayDaemon {
  explicit RelayDaemon(const std::string& token, const std::vector<std::string>& tls = {},
                       const std::string& listen = "127.0.0.1:0") {
    kestrun::ChildCommand cmd;
    cmd.program = test_binary_dir() + "/programs/kestrun-relayd/kestrun-relayd";
    cmd.args = {"--listen", listen, "--token", token};
    if (tls.size() == 2) cmd.args.insert(cmd.args.end(), {"--tls", tls[0], tls[1]});
    cmd.stdout_mode = kestrun::ChildStdio::Pipe;
    cmd.parent_death_signal = SIGTERM;  // no stray relay when the test dies
    auto started = kestrun::spawn_child(cmd);
    if (!started) return;
    child = std::move(*started);
    // "listening on 127.0.0.1:PORT\n"
    std::string line;
    char ch;
    pollfd ready{child.stdout_pipe.get(), POLLIN, 0};
    while (poll(&ready, 1, 20'000) > 0 && read(child.stdout_pipe.get(), &ch, 1) == 1 && ch != '\n')
      line += ch;
    if (const auto space = line.rfind(' '); space != std::string::npos)
      address = line.substr(space + 1);
  }
  ~RelayDaemon() {
    if (!child.pid()) return;
    // Started here; a failed signal or wait leaves nothing to do.
    (void)child.kill(SIGTERM);
    (void)child.wait();
  }
  RelayDaemon(const RelayDaemon&) = delete;
  RelayDaemon& operator=(const RelayDaemon&) = delete;

  // The port it listens on, "" when it did not start.
  std::string port() const {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? "" : address.substr(colon + 1);
  }

  kestrun::Child child;
  std::string address;
};

}  // namespace kestrun_test
