// kestrun-phone keygen FILE
// kestrun-phone --key FILE pair URI [--name N] [--addr IP:PORT]
// kestrun-phone --key FILE [--host HEX (--addr IP:PORT | --relay URL [--token T])]
//               [--close CODE] COMMAND
//
// `pair` pairs with the computer that shows URI (the text of its QR code):
// it derives the pairing keys from the code, dials the pairing endpoint with
// "kestrun/pair/1" through the URI's relays (the pairing token "pt" as the
// relay's Bearer token; a plain URI needs --addr, the pairing endpoint's
// address), sends the proof and prints {"check": CODE} and then the answer
// frame. A successful answer is kept in FILE.host ({host, urls, relay}); the
// other commands without --host use it: the computer's key and its first
// relay URL (or its configured relay with the token).
//
// A phone on the command line. `keygen` writes a new secret key to FILE
// (private, 64 hex digits) and prints {"key": PUBLIC_HEX}. The other commands
// connect to the computer HEX directly (--addr) or through a relay server
// (--relay), open the control stream with a "hello" request and then:
//   hello                 print the answer to "hello"
//   call METHOD JSON      print the answer to one request
//   listen [N]            print every event frame (the first N, else until the
//                         connection ends)
//   get-file ID [--offset N] [--out F]
//                         download a shared file; prints the header, then
//                         {"bytes": N, "sha256": S, "verified": B}; a whole
//                         file is checked against the header's digest
//   session               one long connection driven from standard input (no
//                         "hello" of its own: send one first). Each line
//                         {"id": N, "method": M, "params": P} (id optional,
//                         counted on from 1; params default {}) is
//                         sent as a request; every frame received is printed
//                         as it comes. Ends when the input ends or when the
//                         computer closes the connection (then {"closed": ...}
//                         says how, e.g. after a revocation)
// Frames are printed as one JSON line each. The connection is closed with
// CODE (default 0) at the end; a phone following new settings uses 308.
// Exit status: 0 done, 1 failure (printed on standard error), 2 usage. A
// connection that ends before the command is done (timed out, closed by the
// computer, a session whose connection ends before its input) is a failure;
// only a plain `listen` ends normally when the computer closes. A failed
// `get-file --out F` removes F.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/files/atomic_write.hpp"
#include "core/files/digest.hpp"
#include "core/files/file_read.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/channel_binding.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/proto.hpp"
#include "peer/pairing/pairing.hpp"

// GCC 12 warns falsely about a coroutine frame's own operator delete when the
// coroutine may end by throwing (as get_file does on a failure).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace endpoint = kestrun::endpoint;
using nlohmann::json;

namespace {

constexpr const char* USAGE =
    "usage: kestrun-phone keygen FILE\n"
    "       kestrun-phone --key FILE pair URI [--name N] [--addr IP:PORT]\n"
    "       kestrun-phone --key FILE [--host HEX (--addr IP:PORT | --relay URL [--token T])]\n"
    "                     [--close CODE] (hello | call METHOD JSON | listen [N] |\n"
    "                     get-file ID [--offset N] [--out F] | session)\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "kestrun-phone: %s\n%s", why.c_str(), USAGE);
  return 2;
}

struct Options {
  std::string key_file;
  std::string host_hex;
  std::optional<std::string> addr;
  std::optional<std::string> relay;
  std::optional<std::string> token;
  std::uint64_t close_code = 0;
  std::vector<std::string> command;
  std::uint64_t offset = 0;
  std::optional<std::string> out;
  std::optional<std::string> name;
};

struct Failure {
  std::string text;
};

// Event frames printed so far (some arrive while a request waits).
std::uint64_t g_events_seen = 0;

void print_line(const std::string& text) {
  std::cout << text << std::endl;
}

std::optional<endpoint::SecretKey> read_secret(const std::string& file) {
  auto text = kestrun::read_whole_file(file);
  if (!text) return std::nullopt;
  std::string s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  auto bytes = formats::decode_hex(s);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return endpoint::SecretKey(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

std::optional<endpoint::UdpAddress> parse_addr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  try {
    return endpoint::UdpAddress(ip,
                                static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
}

// (JSON built outside the coroutines: GCC 12 mishandles braced temporaries
// inside them.)
std::string summary_line(std::uint64_t bytes, const std::string& sha, bool whole, bool verified) {
  json summary = {{"bytes", bytes}, {"sha256", sha}};
  if (whole) summary["verified"] = verified;
  return summary.dump();
}

std::string closed_line(const endpoint::CloseState& state) {
  return json{{"closed", endpoint::describe(state)}}.dump();
}

[[noreturn]] void fail(std::string text) {
  throw Failure{std::move(text)};
}

asio::awaitable<formats::Res> call(endpoint::BiStream& control, std::uint64_t id,
                                   std::string method, json params) {
  formats::Frame frame = formats::Req{id, std::move(method), std::move(params)};
  if (auto w = co_await formats::write_frame(control.send, frame); !w) fail(w.error().text);
  for (;;) {
    auto f = co_await formats::read_frame(control.recv);
    if (!f) fail(f.error().text);
    if (!*f) fail("the computer ended the stream");
    if (auto* res = std::get_if<formats::Res>(&**f); res && res->id == id) co_return *res;
    print_line(formats::encode_frame(**f));  // an event that came first
    ++g_events_seen;
  }
}

// The file a download writes, removed unless the download completed: a
// failed one leaves nothing that could pass for the file.
struct PartialOutput {
  std::string path;
  bool keep = false;
  ~PartialOutput() {
    if (!path.empty() && !keep) std::remove(path.c_str());
  }
};

asio::awaitable<void> get_file(endpoint::Connection& connection, const Options& o) {
  auto s = co_await connection.open_bi();
  if (!s) fail(s.error());
  formats::StreamRequest asked;
  asked.id = o.command[1];
  asked.offset = o.offset;
  const std::string request = formats::encode_stream_request(asked);
  if (auto w = co_await formats::write_json_text(s->send, request, formats::MAX_STREAM_HEADER); !w)
    fail(w.error().text);
  (void)s->send.finish();
  auto header = co_await formats::read_json<formats::StreamReplyHeader>(
      s->recv, formats::MAX_STREAM_HEADER, formats::decode_stream_header);
  if (!header) fail("the file stream failed: " + header.error().text);
  if (!*header) fail("the file stream ended without a header");
  print_line(formats::encode_stream_header(**header));
  if (!(*header)->ok) fail((*header)->code + ": " + (*header)->message);
  std::ofstream out;
  PartialOutput partial;
  if (o.out) {
    out.open(*o.out, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + *o.out);
    partial.path = *o.out;
  }
  kestrun::Sha256 digest;
  std::uint64_t bytes = 0;
  std::vector<std::uint8_t> buffer(1 << 17);
  for (;;) {
    auto n = co_await s->recv.read_some(buffer);
    if (!n)
      fail("the transfer broke off after " + std::to_string(bytes) + " bytes: " + n.error().text);
    if (*n == 0) break;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    if (out)
      out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*n));
    bytes += *n;
  }
  const std::string sha = kestrun::sha256_hex(digest.finish());
  const bool verified = o.offset == 0 && bytes == (*header)->size && sha == (*header)->sha256;
  print_line(summary_line(bytes, sha, o.offset == 0, verified));
  if (o.offset == 0 && !verified) fail("the file does not match its digest");
  if (o.offset + bytes != (*header)->size) fail("the file is incomplete");
  out.close();
  if (o.out && !out) fail("cannot write " + *o.out);
  partial.keep = true;
}

// What the session loop waits for: a line of input, the end of the input, or
// the end of the control stream.
struct InputLine {
  std::string text;
};
struct InputEnded {};
struct StreamEnded {};
using SessionItem = std::variant<InputLine, InputEnded, StreamEnded>;

// Standard input on a thread of its own: a blocking read cannot be cancelled,
// and the thread is left behind when the connection ends first.
void read_input_lines(async::Sender<SessionItem> to_loop) {
  std::string line;
  while (std::getline(std::cin, line))
    if (to_loop.try_send(InputLine{line}) != async::TrySend::Sent) return;
  (void)to_loop.try_send(InputEnded{});
}

asio::awaitable<void> print_frames(endpoint::BiStream& control,
                                   async::Sender<SessionItem> to_loop) {
  for (;;) {
    auto f = co_await formats::read_frame(control.recv);
    if (!f || !*f) break;
    print_line(formats::encode_frame(**f));
  }
  (void)to_loop.try_send(StreamEnded{});
}

// A request from one line of input; the reason when the line is not one.
kestrun::Result<formats::Req, std::string> request_of(const std::string& line,
                                                      std::uint64_t next_id) {
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return kestrun::fail(std::string("not a JSON object"));
  auto method = value.find("method");
  if (method == value.end() || !method->is_string())
    return kestrun::fail(std::string("no \"method\" text"));
  auto id = value.find("id");
  if (id != value.end() && !id->is_number_unsigned())
    return kestrun::fail(std::string("\"id\" is not a whole number"));
  auto params = value.find("params");
  return formats::Req{id == value.end() ? next_id : id->get<std::uint64_t>(),
                      method->get<std::string>(), params == value.end() ? json::object() : *params};
}

asio::awaitable<void> session(endpoint::Connection& connection, endpoint::BiStream& control) {
  auto ex = co_await asio::this_coro::executor;
  auto [to_loop, items] = async::make_unbounded<SessionItem>();
  std::thread(read_input_lines, to_loop).detach();
  auto printer = async::spawn(ex, print_frames(control, to_loop));
  std::uint64_t next_id = 1;
  bool stream_ended = false;
  for (;;) {
    auto item = co_await items.receive();
    if (!item || std::holds_alternative<InputEnded>(*item)) break;
    if (std::holds_alternative<StreamEnded>(*item)) {
      stream_ended = true;
      break;
    }
    const std::string& line = std::get<InputLine>(*item).text;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto req = request_of(line, next_id);
    if (!req) {
      std::fprintf(stderr, "kestrun-phone: input skipped (%s): %s\n", req.error().c_str(),
                   line.c_str());
      continue;
    }
    next_id = std::max(next_id, req->id + 1);
    formats::Frame frame = std::move(*req);
    if (auto w = co_await formats::write_frame(control.send, frame); !w) fail(w.error().text);
  }
  if (stream_ended) {
    // The stream ends a moment before the connection says why.
    (void)co_await async::timeout(std::chrono::seconds(5), connection.closed());
  } else {
    printer.abort();
  }
  (void)co_await printer.join();
  items.close();
}

// ---------------------------------------------------------------------------
// Pairing.

struct PairUri {
  std::string code;
  std::optional<std::string> relay, token;   // configured relay
  std::vector<std::string> relays;           // own relay: "r"
  std::optional<std::string> pairing_token;  // own relay: "pt"
};

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = formats::decode_hex(text.substr(i + 1, 2));
      if (byte && byte->size() == 1) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<PairUri> parse_pair_uri(std::string_view uri) {
  constexpr std::string_view prefix = "kestrun://pair/";
  if (!uri.starts_with(prefix)) return std::nullopt;
  uri.remove_prefix(prefix.size());
  PairUri parsed;
  parsed.code = std::string(uri.substr(0, uri.find('?')));
  if (parsed.code.size() != formats::CODE_LEN) return std::nullopt;
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    std::string_view query = uri.substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = pair.substr(0, eq);
      std::string value = percent_decode(pair.substr(eq + 1));
      if (name == "relay")
        parsed.relay = value;
      else if (name == "token")
        parsed.token = value;
      else if (name == "r")
        parsed.relays.push_back(value);
      else if (name == "pt")
        parsed.pairing_token = value;
    }
  }
  return parsed;
}

std::string check_line(const std::string& check) {
  return json{{"check", check}}.dump();
}

json request_params(const std::optional<std::string>& name, const std::string& proof) {
  json params = {{"proof", proof}};
  if (name) params["name"] = *name;
  return params;
}

// What a later command needs to reach the computer: its key and addresses.
void keep_host(const std::string& key_file, const json& result) {
  json kept = {{"host", result.value("host", "")}, {"urls", json::array()}, {"relay", nullptr}};
  if (result.contains("net") && result["net"].is_object())
    kept["urls"] = result["net"].value("urls", json::array());
  if (result.contains("relay")) kept["relay"] = result["relay"];
  auto written = kestrun::write_private_file(key_file + ".host", kept.dump());
  if (!written) fail(key_file + ".host: " + written.error());
}

asio::awaitable<int> pair(const Options& o, const endpoint::SecretKey& secret) {
  auto ex = co_await asio::this_coro::executor;
  auto uri = parse_pair_uri(o.command[1]);
  if (!uri) fail("not a pairing URI");
  const auto keys = kestrun::pairing::derive_pairing_keys(uri->code);
  const formats::Key pairing_key = endpoint::SecretKey(keys.secret).public_key();
  formats::RelaySetting setting;
  if (uri->relay)
    setting.value = formats::RelaySetting::Server{*uri->relay, uri->token.value_or("")};
  else if (!uri->relays.empty())
    setting.value = formats::RelaySetting::Relays{uri->relays, uri->pairing_token};
  auto endpoint = endpoint::build_endpoint(ex, setting, {}, secret);
  if (!endpoint) fail(endpoint.error());
  int status = 0;
  try {
    kestrun::Result<endpoint::Connection, std::string> dialled =
        kestrun::fail(std::string("no address: a plain pairing URI needs --addr"));
    if (o.addr) {
      auto at = parse_addr(*o.addr);
      if (!at) fail("--addr needs IP:PORT");
      dialled = co_await endpoint->connect(*at, pairing_key, formats::PAIR_ALPN);
    } else {
      // A relay that is slow to let us in is tried again, as a phone keeps
      // trying while the pairing window is open.
      const auto relays = formats::relay_map(setting);
      for (int round = 0; round < 3 && !dialled; ++round) {
        for (const auto& entry : relays) {
          dialled = co_await endpoint->connect_relay(entry.url, pairing_key, formats::PAIR_ALPN);
          if (dialled) break;
        }
      }
    }
    if (!dialled) fail("cannot connect: " + dialled.error());
    endpoint::Connection connection = *dialled;
    auto binding = endpoint::channel_binding(connection);
    if (!binding) fail("the connection cannot export a channel binding");
    const auto own_key = secret.public_key();
    const auto proof = kestrun::pairing::compute_proof(keys.proof_key, *binding, own_key);
    print_line(check_line(kestrun::pairing::check_code(*binding, own_key)));
    auto stream = co_await connection.open_bi();
    if (!stream) fail(stream.error());
    const formats::Frame request =
        formats::Req{1, "pair", request_params(o.name, formats::to_hex(proof))};
    if (auto w = co_await formats::write_frame(stream->send, request); !w) fail(w.error().text);
    auto answer = co_await formats::read_frame(stream->recv);
    if (!answer) fail("no answer: " + answer.error().text);
    if (!*answer) fail("the computer ended the stream without an answer");
    print_line(formats::encode_frame(**answer));
    connection.close(0, "");
    auto* res = std::get_if<formats::Res>(&**answer);
    if (!res || !res->ok || !res->result) fail("not paired");
    keep_host(o.key_file, *res->result);
  } catch (const Failure& f) {
    std::fprintf(stderr, "kestrun-phone: %s\n", f.text.c_str());
    status = 1;
  }
  co_await endpoint->close();
  co_return status;
}

// --host and the relay from FILE.host when they were not given.
bool fill_from_kept(Options& o) {
  auto text = kestrun::read_whole_file(o.key_file + ".host");
  if (!text) return false;
  json kept = json::parse(*text, nullptr, false);
  if (!kept.is_object() || !kept.contains("host") || !kept["host"].is_string()) return false;
  o.host_hex = kept["host"].get<std::string>();
  if (o.addr || o.relay) return true;
  if (kept.contains("relay") && kept["relay"].is_object()) {
    o.relay = kept["relay"].value("url", "");
    o.token = kept["relay"].value("token", "");
  } else if (kept.contains("urls") && kept["urls"].is_array() && !kept["urls"].empty() &&
             kept["urls"][0].is_string()) {
    o.relay = kept["urls"][0].get<std::string>();
  }
  return true;
}

asio::awaitable<int> run(const Options& o, const endpoint::SecretKey& secret) {
  if (o.command[0] == "pair") co_return co_await pair(o, secret);
  auto ex = co_await asio::this_coro::executor;
  auto host_key = formats::parse_key_text(o.host_hex);
  if (!host_key) fail("--host needs the computer's 64-digit key");
  formats::RelaySetting setting;
  if (o.relay) {
    if (o.token)
      setting.value = formats::RelaySetting::Server{*o.relay, *o.token};
    else
      setting.value = formats::RelaySetting::Relays{{*o.relay}, std::nullopt};
  }
  auto endpoint = endpoint::build_endpoint(ex, setting, {}, secret);
  if (!endpoint) fail(endpoint.error());
  int status = 0;
  try {
    kestrun::Result<endpoint::Connection, std::string> dialled =
        kestrun::fail(std::string("no address"));
    if (o.addr) {
      auto at = parse_addr(*o.addr);
      if (!at) fail("--addr needs IP:PORT");
      dialled = co_await endpoint->connect(*at, *host_key, formats::REMOTE_ALPN);
    } else {
      auto relay_urls = formats::relay_map(setting);
      dialled =
          co_await endpoint->connect_relay(relay_urls.at(0).url, *host_key, formats::REMOTE_ALPN);
    }
    if (!dialled) fail("cannot connect: " + dialled.error());
    endpoint::Connection connection = *dialled;
    auto control = co_await connection.open_bi();
    if (!control) fail(control.error());
    const std::string& what = o.command[0];
    const std::string hello_method = "hello";
    const json no_params = json::object();
    // A session sends its own "hello", with the parameters the caller chose.
    if (what == "session") {
      co_await session(connection, *control);
    } else {
      auto hello = co_await call(*control, 1, hello_method, no_params);
      if (what == "hello") print_line(formats::encode_frame(hello));
    }
    if (what == "call") {
      json params = json::parse(o.command[2], nullptr, false);
      if (params.is_discarded()) fail("the parameters are not JSON");
      auto res = co_await call(*control, 2, o.command[1], params);
      print_line(formats::encode_frame(res));
    } else if (what == "listen") {
      std::uint64_t limit = o.command.size() > 1 ? std::stoull(o.command[1]) : UINT64_MAX;
      while (g_events_seen < limit) {
        auto f = co_await formats::read_frame(control->recv);
        if (!f || !*f) break;
        if (std::holds_alternative<formats::Evt>(**f)) ++g_events_seen;
        print_line(formats::encode_frame(**f));
      }
    } else if (what == "get-file") {
      co_await get_file(connection, o);
    }
    auto state = connection.close_state();
    if (!state.is_open()) {
      print_line(closed_line(state));
      // Only a plain `listen` runs until the computer closes; for every
      // other command a connection that ended is a failure.
      using Kind = endpoint::CloseState::Kind;
      const bool listened_to_the_end =
          what == "listen" && o.command.size() == 1 &&
          (state.kind == Kind::PeerApplication || state.kind == Kind::ClosedByUs);
      if (!listened_to_the_end) fail("the connection ended: " + endpoint::describe(state));
    }
    connection.close(o.close_code, "");
  } catch (const Failure& f) {
    std::fprintf(stderr, "kestrun-phone: %s\n", f.text.c_str());
    status = 1;
  }
  co_await endpoint->close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "keygen") {
    auto key = endpoint::SecretKey::generate();
    auto written = kestrun::write_private_file(args[1], formats::to_hex(key.seed));
    if (!written) {
      std::fprintf(stderr, "kestrun-phone: %s: %s\n", args[1].c_str(), written.error().c_str());
      return 1;
    }
    print_line(json{{"key", formats::key_hex(key.public_key())}}.dump());
    return 0;
  }
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--key" && has_value)
      o.key_file = args[++i];
    else if (a == "--host" && has_value)
      o.host_hex = args[++i];
    else if (a == "--addr" && has_value)
      o.addr = args[++i];
    else if (a == "--relay" && has_value)
      o.relay = args[++i];
    else if (a == "--token" && has_value)
      o.token = args[++i];
    else if (a == "--close" && has_value)
      o.close_code = std::stoull(args[++i]);
    else if (a == "--offset" && has_value)
      o.offset = std::stoull(args[++i]);
    else if (a == "--out" && has_value)
      o.out = args[++i];
    else if (a == "--name" && has_value)
      o.name = args[++i];
    else if (a.rfind("--", 0) == 0)
      return usage("unknown option " + a);
    else
      o.command.push_back(a);
  }
  if (o.key_file.empty()) return usage("--key is required");
  if (o.command.empty()) return usage("no command");
  const std::string& what = o.command[0];
  if (what != "pair") {
    if (o.host_hex.empty() && !fill_from_kept(o))
      return usage("--host is required (nothing was kept from a pairing)");
    if (o.addr.has_value() == o.relay.has_value()) return usage("give one of --addr and --relay");
  }
  bool known =
      (what == "pair" && o.command.size() == 2) || (what == "hello" && o.command.size() == 1) ||
      (what == "call" && o.command.size() == 3) || (what == "listen" && o.command.size() <= 2) ||
      (what == "get-file" && o.command.size() == 2) || (what == "session" && o.command.size() == 1);
  if (!known) return usage("unknown command");
  auto secret = read_secret(o.key_file);
  if (!secret) {
    std::fprintf(stderr, "kestrun-phone: %s holds no key\n", o.key_file.c_str());
    return 1;
  }

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  int status = 1;
  try {
    status = asio::co_spawn(io, run(o, *secret), asio::use_future).get();
  } catch (const Failure& f) {
    std::fprintf(stderr, "kestrun-phone: %s\n", f.text.c_str());
  }
  guard.reset();
  for (auto& t : threads) t.join();
  return status;
}
