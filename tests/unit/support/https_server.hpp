// A loopback HTTPS server for tests that download: a CA and a server
// certificate made at start, one connection at a time, each answered with
// the raw bytes the test's handler returns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrun_test {

struct HttpRequest {
  std::string method;
  std::string target;      // "/path?query"
  std::string host;        // Host header
  std::string sni;         // server name the client asked for
  std::string user_agent;  // User-Agent header
};

struct HttpReply {
  std::string raw;  // status line, headers and body, sent as they stand
  // Time to keep the connection open, silent, after `raw` (stall tests).
  std::chrono::milliseconds stall{0};
  // Tests that pause an answer midway: `rest` follows `raw` once
  // `before_rest` has returned.
  std::function<void()> before_rest{};
  std::string rest{};
};

// "HTTP/1.1 {status} X", the given extra header lines, Content-Length and the
// body.
HttpReply http_reply(int status, const std::string& body = "",
                     const std::vector<std::string>& headers = {});

class HttpsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Writes the CA certificate (PEM) to `ca_file`; the server certificate
  // carries `names` as DNS names (IPv4 literals as addresses). Listens on 127.0.0.1 with a free
  // port.
  HttpsServer(const std::filesystem::path& ca_file, const std::vector<std::string>& names,
              Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<HttpRequest> requests() const;
  int handshake_failures() const { return handshake_failures_.load(); }

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshake_failures_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t dead_loopback_port();

}  // namespace kestrun_test
