/*
 * Signs small records that tie a key to its current relay URL and keeps putting them on an HTTP or
 * HTTPS server. start spawns Core::run, which waits for the first set_relay and then loops over
 * publish; publish numbers and signs the record, connects, and leaves the request to exchange. The
 * relay watch is both the input and the stop signal: a new value cuts the pause short, its end
 * finishes the loop. Errors travel as text, empty meaning success, and come out through the
 * progress watch. verify_record is the reading side and rebuilds the very bytes that record_body
 * signed.
 */
#include "peer/host/publisher.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "core/tls/openssl_init.hpp"

namespace kestrun::host {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Starts the signed bytes, so a signature made with the same key for another purpose does not pass
// as a record. Changing it makes existing signatures fail to verify.
constexpr std::string_view RECORD_LABEL = "kestrun-record-1";
constexpr std::chrono::milliseconds FIRST_RETRY{1'000};

// Big-endian, highest byte first: 300 in 4 bytes gives 00 00 01 2c. Bits above the requested width
// are dropped.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes lower-case digits only, as hex_of writes them. The even length checked first keeps text[i
// + 1] in range; empty text gives an empty vector, so callers must check the size.
std::optional<std::vector<std::uint8_t>> bytes_of_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Wall-clock time, which can jump backwards; publish makes up for that when it numbers a record.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// host is the bare form for the resolver and the certificate check, while host_header keeps the
// port and any IPv6 brackets as the URL wrote them.
struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string resource;
};

// Appends the key in hex to the URL's path: /records becomes /records/ plus the key, and an empty
// path becomes / plus the key. A query in the URL is not carried over.
kestrun::Result<Target, std::string> target_for(const std::string& publish_url, const Key& key) {
  auto u = boost::urls::parse_uri(publish_url);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty())
    return kestrun::fail("not a publication address: " + publish_url);
  Target t;
  t.tls = u->scheme() == "https";
  // For IPv6, host() would keep the square brackets, which the resolver does not take.
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                          : std::string(u->host());
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.resource = std::string(u->encoded_path());
  if (t.resource.empty() || t.resource.back() != '/') t.resource += '/';
  t.resource += formats::key_hex(key);
  return t;
}

}  // namespace

// Signer and verifier both use this layout, so the two must change together. The relay is the only
// field of varying length and comes last, so the bytes split in one way without a length field.
std::vector<std::uint8_t> record_signed_bytes(const AddressRecord& record) {
  std::vector<std::uint8_t> out(RECORD_LABEL.begin(), RECORD_LABEL.end());
  out.push_back(0);
  out.insert(out.end(), record.key.begin(), record.key.end());
  put_be(out, record.seq, 8);
  put_be(out, record.ttl_seconds, 4);
  out.insert(out.end(), record.relay.begin(), record.relay.end());
  return out;
}

// record.key must be the public key of secret: the body names record.key while the signature comes
// from the seed, and a mismatch yields a record that verify_record refuses.
std::string record_body(const AddressRecord& record, const endpoint::SecretKey& secret) {
  formats::ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.seed.data());
  auto signed_bytes = record_signed_bytes(record);
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, signed_bytes.data(), signed_bytes.size(), sk.data());
  // The expanded key holds the seed, so it is wiped as soon as the signature exists.
  sodium_memzero(sk.data(), sk.size());
  nlohmann::json body;  // std::map keeps the keys sorted
  body["key"] = formats::key_hex(record.key);
  body["relay"] = record.relay;
  body["seq"] = record.seq;
  body["sig"] = hex_of(sig);
  body["ttl"] = record.ttl_seconds;
  return body.dump();
}

kestrun::Result<AddressRecord, std::string> verify_record(std::string_view body) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so fails
  // the next check.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return kestrun::fail(std::string("the record is not a JSON object"));
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = json.find(name);
    // Negative numbers and fractions are refused here, before anything is converted.
    if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto key_text = text("key");
  auto relay = text("relay");
  auto sig_text = text("sig");
  auto seq = number("seq");
  auto ttl = number("ttl");
  // The ttl limit guards the narrowing below: 4294967356 would otherwise turn into 60.
  if (!key_text || !relay || !sig_text || !seq || !ttl || *ttl > UINT32_MAX)
    return kestrun::fail(std::string("the record lacks a field"));
  auto key = formats::parse_key_text(*key_text);
  auto sig = bytes_of_hex(*sig_text);
  // The verify call reads crypto_sign_BYTES from a bare pointer, so the exact size has to be
  // settled first.
  if (!key || !sig || sig->size() != crypto_sign_BYTES)
    return kestrun::fail(std::string("the record's key or signature is malformed"));
  AddressRecord record{*key, *relay, *seq, static_cast<std::uint32_t>(*ttl)};
  auto signed_bytes = record_signed_bytes(record);
  formats::ensure_sodium();
  // Success means that the key named in the record signed it. Whether that is the expected key,
  // and whether seq and ttl are still current, is for the caller to decide.
  if (crypto_sign_verify_detached(sig->data(), signed_bytes.data(), signed_bytes.size(),
                                  key->data()) != 0)
    return kestrun::fail(std::string("the record's signature does not verify"));
  return record;
}

// ---------------------------------------------------------------------------

struct AddressPublisher::Core {
  asio::any_io_executor executor;
  std::string url;
  endpoint::SecretKey secret;
  Key key{};
  Timing timing;
  PublisherOptions options;
  async::Watch<std::optional<std::string>> relay;  // the record's data; ends on stop
  async::Watch<Progress> progress;
  std::mutex mu;  // guards the two below
  // Set by start after the task may already be running, and aborted by stop.
  async::Task<void> task;
  std::uint64_t last_seq = 0;

  asio::awaitable<void> run();
  asio::awaitable<std::string> publish(const std::string& relay_url);
  template <class Stream>
  asio::awaitable<std::string> exchange(Stream& stream, const Target& target,
                                        const std::string& body);
};

// A template so that plain TCP and TLS share one request. Returns an empty string on success,
// otherwise the error text.
template <class Stream>
asio::awaitable<std::string> AddressPublisher::Core::exchange(Stream& stream, const Target& target,
                                                              const std::string& body) {
  http::request<http::string_body> req{http::verb::put, target.resource, 11};
  req.set(http::field::host, target.host_header);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, async::tuple_awaitable);
  if (wec) co_return "publish: " + wec.message();
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(stream, buffer, res, async::tuple_awaitable);
  if (rec) co_return "publish: " + rec.message();
  // Only a 2xx answer counts; a redirect is not followed and is reported as a failure.
  if (http::to_status_class(res.result()) != http::status_class::successful)
    co_return "publish: the server answered " + std::to_string(res.result_int());
  co_return std::string();
}

asio::awaitable<std::string> AddressPublisher::Core::publish(const std::string& relay_url) {
  auto target = target_for(url, key);
  if (!target) co_return target.error();
  AddressRecord record;
  record.key = key;
  record.relay = relay_url;
  {
    std::lock_guard lock(mu);
    // Keeps seq rising within this publisher even if the clock stands still or is set back: after
    // 5000, a clock at 4200 gives 5001.
    last_seq = std::max(now_ms(), last_seq + 1);
    record.seq = last_seq;
  }
  // Whole seconds, but at least 1: 1500 ms gives 1, and 400 ms would truncate to 0 and is raised
  // to 1.
  record.ttl_seconds = static_cast<std::uint32_t>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(timing.record_ttl).count()));
  auto body = record_body(record, secret);

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] =
      co_await resolver.async_resolve(target->host, target->port, async::tuple_awaitable);
  if (rec) co_return "publish: " + target->host + ": " + rec.message();
  if (!target->tls) {
    beast::tcp_stream stream(ex);
    // Set once, this deadline spans connecting, writing and reading together; name resolution came
    // before it.
    stream.expires_after(options.request_limit);
    auto [cec, where] = co_await stream.async_connect(found, async::tuple_awaitable);
    if (cec) co_return "publish: " + cec.message();
    co_return co_await exchange(stream, *target, body);
  }
  kestrun::tls::init_openssl();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // Load errors are not reported here; without a usable root certificate the handshake fails and
  // its error is returned.
  boost::system::error_code ignored;
  if (options.ca_file)
    ctx.load_verify_file(*options.ca_file, ignored);
  else
    ctx.set_default_verify_paths(ignored);
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  beast::get_lowest_layer(stream).expires_after(options.request_limit);
  auto [cec, where] =
      co_await beast::get_lowest_layer(stream).async_connect(found, async::tuple_awaitable);
  if (cec) co_return "publish: " + cec.message();
  boost::system::error_code ip_ec;
  // Parsed only to learn whether the host is a literal address, since the TLS server name
  // extension takes names alone.
  asio::ip::make_address(target->host, ip_ec);
  if (ip_ec) SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str());
  // verify_peer checks just the certificate chain; this ties the certificate to the host, and must
  // be in place before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [hec] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, async::tuple_awaitable);
  if (hec) co_return "publish: TLS: " + hec.message();
  co_return co_await exchange(stream, *target, body);
}

asio::awaitable<void> AddressPublisher::Core::run() {
  auto [value, version] = relay.current();
  // Nothing is published before the first relay.
  while (!value) {
    auto next = co_await relay.next(version);
    if (!next) co_return;
    std::tie(value, version) = *next;
  }
  auto retry = FIRST_RETRY;
  for (;;) {
    auto error = co_await publish(*value);
    auto p = progress.current().first;
    ++p.attempts;
    if (error.empty()) ++p.successes;
    p.last_error = error;
    progress.set(p);
    // The next record: the interval after a success, a growing pause after a
    // failure, or at once when the relay changes.
    auto pause = error.empty() ? timing.record_republish : std::min(retry, timing.record_republish);
    // Doubles up to the normal interval. With record_republish at 5 s, failures in a row pause 1,
    // 2, 4, 5 and 5 s; one success starts again at FIRST_RETRY.
    retry = error.empty() ? FIRST_RETRY : std::min(retry * 2, timing.record_republish);
    // Waits for a value newer than version, so a relay set while publish was busy is picked up
    // here at once.
    auto changed = co_await async::timeout(pause, relay.next(version));
    if (!changed) continue;    // the interval passed: the same data again
    if (!*changed) co_return;  // stopped
    auto& [next_value, next_version] = **changed;
    version = next_version;
    // An empty value keeps the previous relay, so publish always has one.
    if (next_value) value = next_value;
  }
}

std::shared_ptr<AddressPublisher> AddressPublisher::start(asio::any_io_executor executor,
                                                          std::string publish_url,
                                                          const endpoint::SecretKey& secret,
                                                          const Timing& timing,
                                                          PublisherOptions options) {
  auto p = std::shared_ptr<AddressPublisher>(new AddressPublisher());
  auto core = std::make_shared<Core>();
  core->executor = executor;
  core->url = std::move(publish_url);
  core->secret = secret;
  core->key = secret.public_key();
  core->timing = timing;
  core->options = std::move(options);
  p->core_ = core;
  // The core is a parameter, not a capture: a coroutine keeps its parameters in its frame, while
  // captures would die with the lambda. This also keeps Core alive until the task ends, even after
  // the publisher is gone.
  auto task = async::spawn(
      executor, [](std::shared_ptr<Core> c) -> asio::awaitable<void> { co_await c->run(); }(core));
  std::lock_guard lock(core->mu);
  core->task = task;
  return p;
}

AddressPublisher::~AddressPublisher() {
  stop();
}

void AddressPublisher::set_relay(std::string relay_url) {
  core_->relay.set(std::move(relay_url));
}

// Ending the watch lets run return by itself, and the abort cuts short a request under way. It
// does not wait for the task, and the destructor calls it again after an explicit stop.
void AddressPublisher::stop() {
  core_->relay.end();
  std::lock_guard lock(core_->mu);
  core_->task.abort();
}

async::Watch<AddressPublisher::Progress> AddressPublisher::progress() const {
  return core_->progress;
}

}  // namespace kestrun::host
