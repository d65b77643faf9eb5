/*
 * Issues a throwaway CA and a leaf certificate signed by it, writes the CA to a file for clients
 * to trust, then serves HTTPS from one background thread. The constructor finishes certificates,
 * TLS context and listening socket before that thread starts, so the port is settled when it
 * returns. serve() accepts a connection and gives it to handle(), which reads the request head,
 * records it under mutex_, calls the test's handler and writes the bytes it returned. The
 * destructor raises stopping_ and joins the thread before releasing what it uses.
 */
#include "unit/support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kestrun_test {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

// The context carries issuer and subject because some values are computed from them: "hash"
// digests the subject's public key, and "keyid:always" copies the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the local extension still has to be freed here; -1 appends it
  // at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in what both certificates share; issuer, extensions and signature are left to the caller.
X509Ptr make_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509Ptr cert(X509_new());
  require(cert != nullptr, "X509_new");
  // Versions are stored counting from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end is a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate, so the entry edits the subject in place and nothing
  // is freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

HttpReply http_reply(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  raw += body;
  return HttpReply{raw};
}

HttpsServer::HttpsServer(const std::filesystem::path& ca_file,
                         const std::vector<std::string>& names, Handler handler)
    : handler_(std::move(handler)) {
  // A client that drops the connection must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  require(ca_key && leaf_key, "key generation");

  X509Ptr ca = make_cert(ca_key.get(), "kestrun test CA", 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions. X509_sign returns
  // the signature's size, so success is above 0, not equal to 1.
  require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

  // An empty `names` throws std::out_of_range here. Serial 2 differs from the CA's 1, as both have
  // the same issuer.
  X509Ptr leaf = make_cert(leaf_key.get(), names.at(0), 2);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    // An IPv4 literal is named as an address, which is what a client checks
    // for a URL that holds one.
    in_addr address{};
    const bool ip = ::inet_pton(AF_INET, n.c_str(), &address) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "leaf signature");

  FILE* f = std::fopen(ca_file.c_str(), "w");
  require(f != nullptr, "CA file");
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  require(ctx != nullptr, "SSL_CTX_new");
  ctx_ = ctx;
  // The context takes its own references to certificate and key, so the smart pointers may drop
  // theirs when the constructor ends.
  require(SSL_CTX_use_certificate(ctx, leaf.get()) == 1, "certificate");
  require(SSL_CTX_use_PrivateKey(ctx, leaf_key.get()) == 1, "key");

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(listen_fd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  require(::listen(listen_fd_, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    // Raised before the shutdown makes accept4 fail, so that serve() finds it set and returns.
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsServer::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  // Each blocking read or write gives up after ten seconds, so a silent client cannot hold the
  // only serving thread for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    ++handshake_failures_;
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // Stops at the blank line that ends the head, or once 64 KiB have come in; whatever arrived
  // before an early end is still parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (sni) req.sni = sni;
  std::size_t eol = head.find("\r\n");
  std::string first = head.substr(0, eol);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  // `pos` sits on the line break before the next header. In "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
  // it starts at 15, `next` is 24 and the line is "Host: x".
  for (std::size_t pos = eol; pos != std::string::npos && pos + 2 < head.size();) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      for (auto& c : name) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
      if (name == "host") req.host = value;
      if (name == "user-agent") req.user_agent = value;
    }
    pos = next;
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the handler runs and with the lock released again, so a handler may call
    // requests() and finds its own request there.
    requests_.push_back(req);
  }
  HttpReply reply = handler_(req);
  auto send = [&](const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // SSL_write takes an int length, so each call offers at most 1 MiB and the loop goes on from
      // what was accepted.
      int n = SSL_write(ssl, bytes.data() + sent,
                        static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  if (send(reply.raw) && reply.before_rest) {
    reply.before_rest();
    send(reply.rest);
  }
  // Stay silent until the client gives up (or the time is over).
  auto until = std::chrono::steady_clock::now() + reply.stall;
  // Waits in 50 ms steps so that stopping_ is noticed during a long stall; input or a hang-up ends
  // the wait early.
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 0) break;
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // OpenSSL's error queue belongs to the thread, so leftovers would carry over to the next
  // connection.
  ERR_clear_error();
}

std::uint16_t dead_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrun_test
