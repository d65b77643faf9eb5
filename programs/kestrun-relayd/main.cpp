// kestrun-relayd --listen ADDR [--token HEX] [--tls CERT KEY]
//
// Serves the relay protocol on ADDR ("127.0.0.1:0", "[::]:8443", ...). With
// --token only clients presenting that token (as "Authorization: Bearer" or
// the query "token") get in; with --tls the listener speaks https with the
// given PEM certificate chain and key. Prints "listening on ADDR" once bound
// and runs until SIGINT or SIGTERM.
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/process/file_limit.hpp"
#include "peer/relays/server.hpp"
#include "peer/relays/service.hpp"

namespace asio = boost::asio;
using kestrun::relays::ClientRequest;
using tcp = asio::ip::tcp;

namespace {

// Returns 2 so that main can return the call directly; failures after the arguments are parsed
// exit with 1 instead.
int usage(const char* why) {
  std::fprintf(
      stderr,
      "kestrun-relayd: %s\nusage: kestrun-relayd --listen ADDR [--token HEX] [--tls CERT KEY]\n",
      why);
  return 2;
}

std::optional<tcp::endpoint> parse_address(const std::string& text) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::]:8443"
  // gives host "[::]", then "::" without its brackets, and port 8443.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // std::stoul throws when the port is empty, has no leading digits or overflows; the catch turns
  // that into nullopt like the other bad inputs. Port 0 is accepted.
  try {
    auto port = std::stoul(text.substr(colon + 1));
    if (port > 65535) return std::nullopt;
    return tcp::endpoint(ip, static_cast<unsigned short>(port));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<tcp::endpoint> listen;
  std::optional<std::string> token, cert, key;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The bounds test comes before ++i consumes the value, so an option given last without its
    // value falls through to the "unknown argument" branch.
    if (args[i] == "--listen" && i + 1 < args.size()) {
      listen = parse_address(args[++i]);
      if (!listen) return usage("--listen needs an address such as 127.0.0.1:8443");
    } else if (args[i] == "--token" && i + 1 < args.size()) {
      token = args[++i];
    } else if (args[i] == "--tls" && i + 2 < args.size()) {
      cert = args[++i];
      key = args[++i];
    } else {
      return usage(("unknown argument " + args[i]).c_str());
    }
  }
  if (!listen) return usage("--listen is required");

  // Every client holds a descriptor: take the whole hard limit.
  std::fprintf(stderr, "kestrun-relayd: open-file limit %s\n",
               kestrun::file_limit_text(kestrun::raise_file_limit()).c_str());
  asio::io_context io;
  kestrun::relays::ServiceOptions options;
  options.listen = *listen;
  // The --tls branch sets cert and key together, so checking cert is enough before *key is read.
  if (cert) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(*cert, ec);
    // Skipped after a certificate error, so ec still holds the first failure when it is printed.
    if (!ec) ctx->use_private_key_file(*key, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "kestrun-relayd: %s\n", ec.message().c_str());
      return 1;
    }
    options.tls = ctx;
  }
  if (token) {
    // The closure keeps its own copy of the token. Sizes are compared first because sodium_memcmp
    // reads t.size() bytes from both buffers; it takes the same time wherever they differ.
    options.check = [t = *token](const ClientRequest& r) {
      auto given = kestrun::relays::client_token(r.headers, r.query);
      return given && given->size() == t.size() &&
             (t.empty() || sodium_memcmp(given->data(), t.data(), t.size()) == 0);
    };
  }
  auto service = kestrun::relays::RelayService::spawn(io.get_executor(), options);
  if (!service) {
    std::fprintf(stderr, "kestrun-relayd: %s\n", service.error().c_str());
    return 1;
  }
  // Asked of the service rather than taken from the options: with port 0 the system picks the port
  // at bind time.
  auto at = (*service)->local_address();
  std::string shown =
      at->address().is_v6() ? "[" + at->address().to_string() + "]" : at->address().to_string();
  std::cout << "listening on " << shown << ":" << at->port() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler captures main's locals by reference, which holds because main joins the threads
  // before returning. The pending wait also keeps io.run() from running out of work.
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*service)->shutdown();
    io.stop();
  });
  std::vector<std::thread> threads;
  // With main's own io.run() below, four threads run handlers, so these can execute concurrently.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
