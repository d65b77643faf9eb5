// A launcher that opens nothing: it records what the desktop would have been
// handed, one line each ("url https://…", "path /…", "reveal /…").
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge/launcher.hpp"

namespace kestrun_test {

class RecordingLauncher final : public kestrun::shell::Launcher {
 public:
  kestrun::Result<void> open_url(const std::string& url) override {
    record("url " + url);
    return kestrun::Ok{};
  }
  kestrun::Result<void> open_path(const std::filesystem::path& path) override {
    record("path " + path.string());
    return kestrun::Ok{};
  }
  kestrun::Result<void> reveal(const std::vector<std::filesystem::path>& paths) override {
    for (const auto& path : paths) record("reveal " + path.string());
    return kestrun::Ok{};
  }

  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void record(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }

  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

}  // namespace kestrun_test
