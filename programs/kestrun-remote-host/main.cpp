// kestrun-remote-host --dir DIR [--script FILE] [--store DIR] [--allow KEYHEX[=NAME]]...
//                     [--lan-ip IP | --no-lan | --relay URL [--token T]] [--name NAME]
//
// Runs the remote host on DIR (host.key and devices.json live there) behind
// its own relay server, without the desktop. --allow adds a paired phone to
// devices.json before the start. The relay server's local-network listener
// goes to --lan-ip (a loopback address such as 127.0.0.2 for tests), or is
// left out with --no-lan; without either the computer's own address is used.
// With --relay the host runs no relay server of its own and registers with
// the relay server at URL instead (a kestrun-relayd), presenting T, as with a
// relay.json of the user's.
//
// Phone requests are answered from the script, a JSON file:
//   {"answers": {"METHOD": {"result": VALUE} | {"error": TEXT} | {"drop": true}
//                           | {"silent": true}, "delay_ms": N},
//    "default": ANSWER,          (methods not listed; else the request echoed)
//    "files": {"ID": {"path": P, "name": N, "sha256": S, "size": N}},
//    "on_connect": [{"event": E, "data": D}]}   (pushed to each new phone)
// File ids not in "files" are looked up in --store (a shared-file store) when
// given, else refused with "not_found".
//
// Prints one JSON line per host event ({"event":"connect",...}), first a
// {"event":"ready",...} line with the host key, its loopback address and the
// relay URLs. Stops on SIGINT or SIGTERM.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/files/digest.hpp"
#include "core/files/file_read.hpp"
#include "core/process/file_limit.hpp"
#include "peer/async/async.hpp"
#include "peer/devices/allow.hpp"
#include "peer/host/host.hpp"
#include "peer/relays/server.hpp"
#include "peer/shared_files/lookup.hpp"

namespace asio = boost::asio;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace host = kestrun::host;
namespace fs = std::filesystem;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

std::mutex g_out_mu;  // one line at a time on standard output

void print(const json& line) {
  std::lock_guard lock(g_out_mu);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "kestrun-remote-host: %s\nusage: kestrun-remote-host --dir DIR [--script FILE] "
               "[--store DIR] [--allow KEYHEX[=NAME]]... [--lan-ip IP | --no-lan | --relay URL "
               "[--token T]] [--name NAME]\n",
               why.c_str());
  return 2;
}

struct Config {
  fs::path dir;
  json script = json::object();
  std::optional<fs::path> store;
  std::vector<kestrun::devices::Device> allow;
  std::optional<std::string> lan_ip;
  bool no_lan = false;
  std::optional<std::string> relay;  // the relay server to register with
  std::string token;
  std::string name = "kestrun-remote-host";
};

json device_json(const kestrun::devices::Device& d) {
  return json{{"id", d.id}, {"name", d.name}};
}

// The script's answer for a method. (JSON is built outside the coroutines:
// GCC 12 mishandles braced temporaries inside them.)
json pick_answer(const host::event::Request& request, const json& script) {
  if (script.contains("answers") && script["answers"].contains(request.method))
    return script["answers"][request.method];
  if (script.contains("default")) return script["default"];
  return json{{"result", {{"method", request.method}, {"params", request.params}}}};
}

// Answers one request as the script says, after its delay.
asio::awaitable<void> answer_request(host::event::Request request, json script) {
  const json answer = pick_answer(request, script);
  if (answer.contains("delay_ms"))
    co_await async::sleep(std::chrono::milliseconds(answer["delay_ms"].get<std::int64_t>()));
  if (answer.value("silent", false)) {
    // Held until the host gives up waiting.
    co_await async::sleep(std::chrono::hours(1));
    co_return;
  }
  if (answer.value("drop", false)) co_return;
  if (answer.contains("error"))
    request.reply.send(kestrun::fail(answer["error"].get<std::string>()));
  else
    request.reply.send(answer.value("result", json(nullptr)));
}

host::FileAnswer answer_file(const Config& config, const std::string& id,
                             const std::string& device_name) {
  const json& files = config.script.contains("files") ? config.script["files"] : json::object();
  if (files.contains(id)) {
    const json& f = files[id];
    fs::path path = f.value("path", "");
    std::uint64_t size = f.contains("size") ? f["size"].get<std::uint64_t>() : 0;
    std::string sha = f.value("sha256", "");
    if (!f.contains("size") || sha.empty()) {
      auto bytes = kestrun::read_whole_file(path);
      if (bytes) {
        if (!f.contains("size")) size = bytes->size();
        if (sha.empty()) sha = kestrun::sha256_hex(*bytes);
      }
    }
    return host::FileServed{path, sha, f.value("name", path.filename().string()), size,
                            kestrun::UniqueFd()};
  }
  if (config.store)
    return kestrun::shared_files::answer_file_request(*config.store, id, device_name);
  return host::FileRefused{"not_found", "o arquivo não está mais compartilhado"};
}

// Prints one event and answers it when it asks for an answer.
void handle_event(const std::shared_ptr<host::Host>& h, host::HostEvent* e, const Config& config,
                  asio::any_io_executor ex) {
  {
    if (auto* r = std::get_if<host::event::Request>(e)) {
      print(json{{"event", "request"},
                 {"session", r->session},
                 {"method", r->method},
                 {"params", r->params},
                 {"device", r->device.id}});
      async::spawn(ex, answer_request(std::move(*r), config.script));
    } else if (auto* f = std::get_if<host::event::FileRequest>(e)) {
      print(json{{"event", "file"}, {"id", f->id}, {"device", f->device.id}});
      f->reply.send(answer_file(config, f->id, f->device.name));
    } else if (auto* d = std::get_if<host::event::Devices>(e)) {
      json list = json::array();
      for (const auto& dev : d->devices) list.push_back(device_json(dev));
      print(json{{"event", "devices"}, {"devices", list}});
    } else if (auto* s = std::get_if<host::event::Sessions>(e)) {
      print(json{{"event", "sessions"}, {"sessions", s->sessions}});
    } else if (auto* c = std::get_if<host::event::Connect>(e)) {
      print(json{{"event", "connect"},
                 {"session", c->session},
                 {"device", c->device.id},
                 {"name", c->device.name},
                 {"path", c->path}});
      if (config.script.contains("on_connect"))
        for (const auto& evt : config.script["on_connect"])
          host::broadcast_event(*h, c->session, evt.value("event", ""),
                                evt.value("data", json(nullptr)));
    } else if (auto* p = std::get_if<host::event::Path>(e)) {
      print(json{{"event", "path"}, {"session", p->session}, {"path", p->path}});
    } else if (auto* c = std::get_if<host::event::Close>(e)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c->duration).count();
      print(json{{"event", "close"},
                 {"session", c->session},
                 {"reason", c->reason},
                 {"path", c->path},
                 {"durationMs", ms}});
    } else if (auto* pe = std::get_if<host::event::PairingEnded>(e)) {
      print(json{{"event", "pairing-ended"}, {"outcome", pe->outcome}});
    }
  }
}

asio::awaitable<void> serve_events(std::shared_ptr<host::Host> h,
                                   async::Receiver<host::HostEvent> events, const Config& config) {
  auto ex = co_await asio::this_coro::executor;
  while (auto e = co_await events.receive()) handle_event(h, &*e, config, ex);
}

std::optional<std::string> parse_args(int argc, char** argv, Config& config) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    if (a == "--dir" && has_value) {
      config.dir = args[++i];
    } else if (a == "--script" && has_value) {
      auto text = kestrun::read_whole_file(args[++i]);
      if (!text) return "cannot read the script " + args[i];
      config.script = json::parse(*text, nullptr, false);
      if (config.script.is_discarded() || !config.script.is_object())
        return "the script is not a JSON object";
    } else if (a == "--store" && has_value) {
      config.store = fs::path(args[++i]);
    } else if (a == "--allow" && has_value) {
      std::string v = args[++i];
      auto eq = v.find('=');
      std::string key = v.substr(0, eq);
      if (!formats::parse_key_text(key)) return "--allow needs a 64-digit key";
      config.allow.push_back(kestrun::devices::Device{
          key, eq == std::string::npos ? "phone" : v.substr(eq + 1), 0, std::nullopt});
    } else if (a == "--lan-ip" && has_value) {
      config.lan_ip = args[++i];
    } else if (a == "--relay" && has_value) {
      config.relay = args[++i];
    } else if (a == "--token" && has_value) {
      config.token = args[++i];
    } else if (a == "--no-lan") {
      config.no_lan = true;
    } else if (a == "--name" && has_value) {
      config.name = args[++i];
    } else {
      return "unknown argument " + a;
    }
  }
  if (config.dir.empty()) return "--dir is required";
  if (config.relay && (config.lan_ip || config.no_lan))
    return "--relay runs no relay server of its own: no --lan-ip or --no-lan with it";
  if (!config.token.empty() && !config.relay) return "--token goes with --relay";
  return std::nullopt;
}

// Adds the --allow phones to devices.json (keeping the ones already there).
std::optional<std::string> add_devices(const Config& config) {
  if (config.allow.empty()) return std::nullopt;
  std::vector<kestrun::devices::Device> devices;
  auto text = kestrun::read_whole_file(config.dir / "devices.json");
  if (text) {
    auto parsed = kestrun::devices::parse_devices(*text);
    if (!parsed) return "devices.json: " + parsed.error();
    devices = std::move(*parsed);
  }
  for (const auto& d : config.allow) {
    bool known = false;
    for (const auto& e : devices) known |= e.id == d.id;
    if (!known) devices.push_back(d);
  }
  auto saved = kestrun::devices::save_devices(config.dir, devices);
  if (!saved) return "devices.json: " + saved.error();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (auto why = parse_args(argc, argv, config)) return usage(*why);
  if (auto why = add_devices(config)) {
    std::fprintf(stderr, "kestrun-remote-host: %s\n", why->c_str());
    return 1;
  }

  // Phones and relay clients hold descriptors: take the whole hard limit.
  std::fprintf(stderr, "kestrun-remote-host: open-file limit %s\n",
               kestrun::file_limit_text(kestrun::raise_file_limit()).c_str());
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

  // The host's own relay server, unless it registers with another.
  std::optional<kestrun::relays::RelayServer> server;
  std::optional<host::NetOptions> net_options;
  formats::RelaySetting setting;
  if (config.relay) {
    setting.value = formats::RelaySetting::Server{*config.relay, config.token};
  } else {
    kestrun::relays::RelayServerOptions relay_options;
    relay_options.remote_dir = config.dir;
    if (config.no_lan) {
      relay_options.find_lan_ip = [](std::uint16_t) { return std::optional<tcp::endpoint>(); };
    } else if (config.lan_ip) {
      auto ip = asio::ip::make_address(*config.lan_ip);
      relay_options.find_lan_ip = [ip](std::uint16_t port) {
        return std::optional<tcp::endpoint>(tcp::endpoint(ip, port));
      };
    }
    auto relay = kestrun::relays::start_relay_server(io.get_executor(), relay_options);
    if (!relay) {
      std::fprintf(stderr, "kestrun-remote-host: %s\n", relay.error().c_str());
      guard.reset();
      io.stop();
      for (auto& t : threads) t.join();
      return 1;
    }
    server = std::move(relay->first);
    net_options.emplace();
    net_options->allow = relay->second;
    net_options->local_relay = server->local_url();
    net_options->lan_relay = server->lan_url();
    net_options->mode = "lan";
    setting.value = formats::RelaySetting::Relays{{server->local_url()}, std::nullopt};
  }

  auto started = asio::co_spawn(io,
                                host::start(io.get_executor(), config.dir, config.name, setting,
                                            std::move(net_options)),
                                asio::use_future)
                     .get();
  if (!started) {
    std::fprintf(stderr, "kestrun-remote-host: %s\n", started.error().c_str());
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 1;
  }
  auto h = started->host;
  auto at = h->endpoint.loopback_address();
  const json lan = server && server->lan_url() ? json(*server->lan_url()) : json(nullptr);
  print(json{{"event", "ready"},
             {"key", formats::key_hex(h->endpoint.public_key())},
             {"addr", at.address().to_string() + ":" + std::to_string(at.port())},
             {"relay", server ? server->local_url() : *config.relay},
             {"lan", lan},
             {"net", host::net_info(*h)}});
  async::spawn(io.get_executor(), serve_events(h, std::move(started->events), config));

  std::promise<void> stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { stop.set_value(); });
  stop.get_future().wait();
  asio::co_spawn(io, host::shutdown(h), asio::use_future).get();
  h.reset();
  print(json{{"event", "stopped"}});
  server.reset();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
