// kestrun-invoke: calls the application's commands without a window.
//
//   kestrun-invoke CMD ['JSON']      one call; prints the result as JSON on
//                                    standard output, or the error text on
//                                    standard error and exits with 1
//   kestrun-invoke --raw CMD 'TEXT'  one call with a raw byte body (log_append)
//   kestrun-invoke --stdio           JSON lines: reads {id, cmd, args} (or
//                                    {id, cmd, raw}) and writes
//                                    {id, ok, value|error}; calls run
//                                    concurrently and answer in any order
//
// An argument {"__kestrunChannel": n} becomes an IPC channel whose messages
// are written as {channel, message}; events as {event, window, payload}
// (window null when sent to every window). In one-call mode those lines go
// to standard error.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "core/files/fd_io.hpp"
#include "core/json/strict_json.hpp"
#include "core/process/envfix.hpp"
#include "programs/kestrun-invoke/line_writer.hpp"
#include "shell/bridge/bridge.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/commands/table.hpp"
#include "src/setup/update.hpp"
#include "src/voice/audio_warm.hpp"

using nlohmann::json;
using namespace kestrun::commands;
using kestrun::invoke::LineWriter;

namespace {

constexpr auto kReplace = json::error_handler_t::replace;
constexpr int kOutputPipeBytes = 1 << 20;
// Nesting allowed in a request line, as for the other JSON read from outside.
constexpr int kMaxRequestDepth = 128;

// The process's writers; never destroyed, see LineWriter.
LineWriter& stdout_lines() {
  static auto* writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}
LineWriter& stderr_lines() {
  static auto* writer = new LineWriter(STDERR_FILENO);
  return *writer;
}

class PrintingSinks final : public kestrun::shell::ChannelSink, public kestrun::shell::EventSink {
  // Messages of at least this many bytes on average are written in place
  // rather than copied next to their framing: below it, a piece per message
  // costs the system call more than the copy would.
  static constexpr std::size_t kGatherFrom = 2048;

 public:
  explicit PrintingSinks(LineWriter& out) : out_(out) {}
  bool deliver(uint64_t channel_id, uint64_t, std::string message_json) override {
    char id[24];
    auto end = std::to_chars(id, id + sizeof id, channel_id).ptr;
    out_.line({"{\"channel\":", std::string_view(id, static_cast<std::size_t>(end - id)),
               ",\"message\":", message_json, "}"});
    return true;
  }
  bool deliver_batch(uint64_t channel_id, uint64_t,
                     const kestrun::shell::MessageBatch& batch) override {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, channel_id).ptr;
    const std::string_view id(digits, static_cast<std::size_t>(end - digits));
    static constexpr std::string_view kOpen = "{\"channel\":", kMessage = ",\"message\":",
                                      kClose = "}\n";
    if (batch.text().size() >= batch.size() * kGatherFrom) {
      // Long messages leave from the batch itself, between pieces of framing.
      std::string open;
      open.append(kClose).append(kOpen).append(id).append(kMessage);
      const std::string_view between = open, first = between.substr(kClose.size());
      thread_local std::vector<iovec> pieces;
      pieces.clear();
      auto piece = [&](std::string_view text) {
        pieces.push_back({const_cast<char*>(text.data()), text.size()});
      };
      bool head = true;
      batch.for_each([&](std::string_view message) {
        piece(head ? first : between);
        piece(message);
        head = false;
        return true;
      });
      piece(kClose);
      out_.gather(pieces);
      return true;
    }
    const std::size_t framing = kOpen.size() + id.size() + kMessage.size() + kClose.size();
    out_.append([&](std::string& buffer) {
      buffer.reserve(buffer.size() + batch.text().size() + batch.size() * framing);
      batch.for_each([&](std::string_view message) {
        buffer.append(kOpen).append(id).append(kMessage).append(message).append(kClose);
        return true;
      });
    });
    return true;
  }
  void emit(std::string_view event, std::string payload_json) override {
    out_.line("{\"event\":" + json(std::string(event)).dump(-1, ' ', false, kReplace) +
              ",\"window\":null,\"payload\":" + payload_json + "}");
  }
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload_json) override {
    out_.line("{\"event\":" + json(std::string(event)).dump(-1, ' ', false, kReplace) +
              ",\"window\":" + json(std::string(window)).dump(-1, ' ', false, kReplace) +
              ",\"payload\":" + payload_json + "}");
    return kestrun::Ok{};
  }

 private:
  LineWriter& out_;
};

struct Runner {
  std::shared_ptr<PrintingSinks> sinks;
  std::shared_ptr<Dispatcher> dispatcher;

  explicit Runner(LineWriter& side) : sinks(std::make_shared<PrintingSinks>(side)) {
    auto states = std::make_shared<kestrun::shell::StateRegistry>();
    register_managed_states(*states);
    // No webview here, so no media to warm up: audio_ready answers at once.
    kestrun::voice::audio_warm::set_finished();
    // The update state as start-up builds it; without an application there
    // is nothing for a restart to end.
    states->manage(std::make_shared<kestrun::setup::Updates>(
        kestrun::setup::decide_install_mode(kestrun::setup::install_inputs_from_env()),
        KESTRUN_VERSION));
    dispatcher = Dispatcher::with_all_commands(make_context(states, sinks));
  }

  kestrun::shell::Call make_call(std::string name, kestrun::shell::CallBody body,
                                 kestrun::shell::Resolver::AnswerFn answer) {
    kestrun::shell::Call call;
    call.name = std::move(name);
    call.body = std::move(body);
    call.resolver = kestrun::shell::Resolver(std::move(answer));
    std::weak_ptr<PrintingSinks> weak = sinks;
    call.channel_for = [weak](uint64_t id) -> std::optional<kestrun::shell::Channel> {
      auto s = weak.lock();
      if (!s) return std::nullopt;
      return kestrun::shell::Channel(id, 0, s);
    };
    return call;
  }
};

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Skip static teardown: runtime threads may still hold channels open.
  _exit(code);
}

std::string error_text(const std::string& rejected_json) {
  json v = json::parse(rejected_json, nullptr, false);
  if (v.is_string()) return v.get<std::string>();
  return rejected_json;
}

int run_one(bool raw, const std::string& cmd, const std::string& arg) {
  LineWriter& err = stderr_lines();
  Runner runner(err);
  kestrun::shell::CallBody body;
  if (raw) {
    body = kestrun::shell::CallBody::raw(arg);
  } else {
    auto parsed = kestrun::shell::CallBody::parse(arg.empty() ? std::string("{}") : arg);
    if (!parsed) {
      std::fprintf(stderr, "kestrun-invoke: the arguments are not valid JSON\n");
      return 2;
    }
    body = std::move(*parsed);
  }
  std::promise<std::pair<bool, std::string>> answered;
  auto result = answered.get_future();
  auto call = runner.make_call(cmd, std::move(body), [&answered](bool ok, std::string text) {
    answered.set_value({ok, std::move(text)});
  });
  if (!runner.dispatcher->dispatch_command(call)) {
    std::fprintf(stderr, "%s\n", not_found_message(cmd).c_str());
    return 1;
  }
  auto [ok, text] = result.get();
  err.drain();
  if (ok) {
    std::fprintf(stdout, "%s\n", text.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", error_text(text).c_str());
  return 1;
}

// The text of the "args" object of a request line that has already been
// read as JSON (the last one when repeated, as the parsed value has it);
// nullopt when there is none or it is no object, whose text nothing reads.
std::optional<std::string_view> args_text(std::string_view line) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(line);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object request;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(request)) return std::nullopt;
  std::optional<std::string_view> found;
  for (auto field : request) {
    std::string_view key, raw;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key != "args") continue;
    simdjson::ondemand::object args;
    if (field.value().get_object().get(args) || args.raw_json().get(raw)) {
      found.reset();
      continue;
    }
    found = line.substr(static_cast<std::size_t>(raw.data() - padded.data()), raw.size());
  }
  return found;
}

int run_stdio() {
  // When the output is a pipe, a roomier one lets the writer hand over a
  // flood in fewer, larger steps; best effort (not a pipe, or over the
  // user's limit: left as it is).
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kOutputPipeBytes);
  LineWriter& out = stdout_lines();
  Runner runner(out);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;

  // The answer's text leaves from where the command put it, between its
  // framing: an answer may be a whole transcript, which a copy per reply
  // (into fresh memory) would cost more than the pipe does.
  auto reply = [&out](const json& id, bool ok, const std::string& text) {
    const std::string head = "{\"id\":" + id.dump(-1, ' ', false, kReplace) +
                             (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
    static constexpr std::string_view kClose = "}\n";
    const iovec pieces[] = {{const_cast<char*>(head.data()), head.size()},
                            {const_cast<char*>(text.data()), text.size()},
                            {const_cast<char*>(kClose.data()), kClose.size()}};
    out.gather(pieces);
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The same strict, depth-capped reading as every other outside JSON: a
    // line nested without end must cost an error answer, not the stack.
    kestrun::strict_json::Options options;
    options.max_depth = kMaxRequestDepth;
    options.wire = false;
    auto parsed = kestrun::strict_json::parse(line, options);
    if (!parsed) {
      reply(json(nullptr), false, json("invalid request line: " + parsed.error()).dump());
      continue;
    }
    json req = std::move(parsed->value);
    json id = req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      reply(id, false, json("invalid request line: expected {id, cmd, args}").dump());
      continue;
    }
    std::string cmd = req["cmd"].get<std::string>();
    kestrun::shell::CallBody body;
    if (auto r = req.find("raw"); r != req.end() && r->is_string()) {
      body = kestrun::shell::CallBody::raw(r->get<std::string>());
    } else if (auto a = req.find("args"); a != req.end()) {
      // The arguments' text as sent, as the one-call mode and the window
      // keep it: some commands read the key order or repeated keys in it.
      auto as_sent = args_text(line);
      auto parsed = as_sent ? kestrun::shell::CallBody::parse(std::string(*as_sent)) : std::nullopt;
      body = parsed ? std::move(*parsed) : kestrun::shell::CallBody::json(std::move(*a));
    }
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    auto call = runner.make_call(cmd, std::move(body), [&, id](bool ok, std::string text) {
      reply(id, ok, text);
      std::lock_guard lock(mu);
      --pending;
      cv.notify_all();
    });
    if (!runner.dispatcher->dispatch_command(call)) {
      call.resolver.reject(not_found_message(cmd));
    }
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return pending == 0; });
  out.drain();
  return 0;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kestrun-invoke CMD ['JSON']\n"
               "       kestrun-invoke --raw CMD 'TEXT'\n"
               "       kestrun-invoke --stdio\n"
               "       kestrun-invoke --help\n");
}

// The usage and every command with the arguments its body decodes (an
// optional one ends in "?"), read from the wiring itself.
int help() {
  usage(stdout);
  std::printf(
      "\nArguments go as one JSON object, e.g.\n"
      "  kestrun-invoke fs_list '{\"path\":\"/tmp\"}'\n"
      "\nCommands (%zu):\n",
      kCommandCount);
  auto dispatcher = Dispatcher::with_all_commands(make_context(nullptr, nullptr));
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    std::string line = "  " + std::string(kCommands[i].name);
    const auto& body = dispatcher->wiring().body(i);
    if (!body) {
      line += "  (not available yet)";
    } else {
      auto names = body->argument_names();
      for (std::size_t k = 0; k < names.size(); ++k) line += (k ? ", " : "  ") + names[k];
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Like the application: a write to an agent that has gone fails instead of
  // ending the runner.
  kestrun::ignore_sigpipe();
  if (argc == 2 && std::string(argv[1]) == "--stdio") finish(run_stdio());
  // "help" is no command name: it asks for the help, as --help does.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
                    std::string(argv[1]) == "help")) {
    finish(help());
  }
  if (argc >= 3 && std::string(argv[1]) == "--raw" && argc <= 4) {
    finish(run_one(true, argv[2], argc == 4 ? argv[3] : ""));
  }
  if (argc >= 2 && argc <= 3 && argv[1][0] != '-') {
    finish(run_one(false, argv[1], argc == 3 ? argv[2] : ""));
  }
  usage(stderr);
  finish(2);
}
