// The voice tests' view of app.log: the messages of one area, waited for
// with a deadline (the meter logs from its own thread).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "unit/core/log/log_test_util.hpp"

namespace voice_test {

struct LogRecord {
  std::string level;
  std::string message;
};

inline std::vector<LogRecord> records_of(const logx_test::GlobalSink& sink,
                                         const std::string& area) {
  std::vector<LogRecord> out;
  for (const auto& line : logx_test::lines_of(sink.flushed_log())) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("area", "") != area) continue;
    out.push_back({j.value("level", ""), j.value("message", "")});
  }
  return out;
}

inline std::vector<std::string> messages_starting(const std::vector<LogRecord>& records,
                                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& r : records)
    if (r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
  return out;
}

// Polls the log until `done` holds for the area's records, for at most 10 s.
inline std::vector<LogRecord> wait_for_records(
    const logx_test::GlobalSink& sink, const std::string& area,
    const std::function<bool(const std::vector<LogRecord>&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto records = records_of(sink, area);
    if (done(records) || std::chrono::steady_clock::now() > deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the area has `count` messages starting with `prefix`.
inline std::vector<std::string> wait_for_messages(const logx_test::GlobalSink& sink,
                                                  const std::string& area,
                                                  const std::string& prefix, std::size_t count) {
  auto records = wait_for_records(
      sink, area, [&](const auto& r) { return messages_starting(r, prefix).size() >= count; });
  return messages_starting(records, prefix);
}

}  // namespace voice_test
