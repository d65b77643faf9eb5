// An event sink for tests: keeps every event the application emits, with its
// window and parsed payload, and lets a test wait for the ones it expects.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge/bridge.hpp"

namespace kestrun_test {

struct RecordedEvent {
  std::string window;  // empty for an event to every window
  std::string name;
  nlohmann::ordered_json payload;  // in the order it was written
};

class RecordedEvents final : public kestrun::shell::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    (void)emit_to("", event, std::move(payload));
  }
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(window), std::string(event),
                       nlohmann::ordered_json::parse(payload, nullptr, false)});
    arrived_.notify_all();
    return kestrun::Ok{};
  }

  // The event named `name` after the first `skip` of that name, within `limit`.
  std::optional<RecordedEvent> wait(const std::string& name, std::size_t skip = 0,
                                    std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::optional<RecordedEvent> found;
    arrived_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) {
        if (e.name == name && seen++ == skip) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The payloads of the events named `name` once `holds` is true of them,
  // within `limit` (as they are when it runs out otherwise).
  template <class Holds>
  std::vector<nlohmann::ordered_json> payloads_when(const std::string& name, Holds holds,
                                                    std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    std::vector<nlohmann::ordered_json> payloads;
    arrived_.wait_for(lock, limit, [&] {
      payloads.clear();
      for (const auto& e : events_)
        if (e.name == name) payloads.push_back(e.payload);
      return holds(payloads);
    });
    return payloads;
  }

  std::size_t count(const std::string& name) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [&](const RecordedEvent& e) { return e.name == name; }));
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kestrun_test
