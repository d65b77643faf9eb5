// The logging facade's records (debug ones included) while a LogCapture
// lives, for tests of code that logs through KLOG_AT.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"

namespace kestrun_test {

class LogCapture {
 public:
  using Level = kestrun::log::Level;

  // Every record's "target text", oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.target + " " + r.text);
    return out;
  }
  // The texts of `target`'s records (of `level` only, when given).
  std::vector<std::string> texts(std::string_view target,
                                 std::optional<Level> level = std::nullopt) const {
    std::lock_guard lock(mu_);
    return texts_locked(target, level);
  }
  // Whether a record's "target text" holds `needle`.
  bool has(std::string_view needle) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // The texts of `target`'s records so far, which are then forgotten.
  std::vector<std::string> take(std::string_view target,
                                std::optional<Level> level = std::nullopt) {
    std::lock_guard lock(mu_);
    auto out = texts_locked(target, level);
    records_.clear();
    return out;
  }

 private:
  std::vector<std::string> texts_locked(std::string_view target, std::optional<Level> level) const {
    std::vector<std::string> out;
    for (const auto& r : records_)
      if (r.target == target && (!level || r.level == *level)) out.push_back(r.text);
    return out;
  }
  struct Record {
    Level level;
    std::string target;
    std::string text;
  };
  mutable std::mutex mu_;
  std::vector<Record> records_;
  // Last, so it is gone before the records are.
  kestrun::log::testing::FacadeCapture capture_{
      [this](Level level, std::string_view target, std::string_view text) {
        std::lock_guard lock(mu_);
        records_.push_back({level, std::string(target), std::string(text)});
      }};
};

}  // namespace kestrun_test
