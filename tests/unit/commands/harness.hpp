// Calls a dispatcher the way the bridge does and waits for the answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge.hpp"
#include "src/commands/dispatcher.hpp"

namespace kestrun_test {

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;  // the value's JSON text, or the plain error text
};

inline Answer invoke(
    const kestrun::commands::Dispatcher& d, std::string name, kestrun::shell::CallBody body = {},
    std::function<std::optional<kestrun::shell::Channel>(uint64_t)> channels = {}) {
  auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = done->get_future();
  kestrun::shell::Call call;
  call.name = std::move(name);
  call.body = std::move(body);
  call.resolver = kestrun::shell::Resolver([done](bool ok, std::string text) {
    done->set_value({ok, std::move(text)});
  });
  call.channel_for = std::move(channels);
  Answer a;
  a.handled = d.dispatch_command(call);
  if (!a.handled) return a;
  if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return a;
  }
  auto [ok, text] = answered.get();
  a.ok = ok;
  if (ok) {
    a.text = std::move(text);
  } else {
    auto v = nlohmann::json::parse(text, nullptr, false);
    a.text = v.is_string() ? v.get<std::string>() : text;
  }
  return a;
}

inline Answer invoke_json(const kestrun::commands::Dispatcher& d, std::string name,
                          std::string_view args_json) {
  return invoke(d, std::move(name),
                kestrun::shell::CallBody::json(nlohmann::json::parse(args_json)));
}

// The way the shell passes a page's call: the JSON text, kept with the body.
inline Answer invoke_text(const kestrun::commands::Dispatcher& d, std::string name,
                          std::string args_json) {
  auto body = kestrun::shell::CallBody::parse(std::move(args_json));
  if (!body) {
    ADD_FAILURE() << "not JSON";
    return {};
  }
  return invoke(d, std::move(name), std::move(*body));
}

}  // namespace kestrun_test
