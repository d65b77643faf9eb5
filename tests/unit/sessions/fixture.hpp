// Shared scaffolding of the session tests: a temporary home with both agent
// folders, and small helpers to write JSONL files into it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "unit/support/test_env.hpp"

namespace session_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
// The shared test helpers themselves, so that a test file that also takes
// them from kestrun_test finds one function, not two alike.
using kestrun_test::read_file;
using kestrun_test::write_file;

class ScopedEnv {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A home folder with the app agent folder and the terminal agent's folder.
class SessionHome {
 public:
  SessionHome() {
    std::random_device rd;
    root = fs::temp_directory_path() /
           ("kestrun-sessions-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root);
    env.set("HOME", root.string());
    env.set("KESTRUN_CONFIG_DIR", (root / ".kestrun").string());
    env.set("KESTRUN_AGENT_DIR", app_dir().string());
    env.set("NOX_CONFIG_DIR", (root / ".brel").string());
  }
  ~SessionHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path app_dir() const { return root / "agent"; }
  fs::path windows_dir() const { return root / ".brel" / "agent"; }

  // Turns the terminal agent's folder into our own dot-directory (none).
  void drop_windows() { env.set("NOX_CONFIG_DIR", (root / ".kestrun").string()); }

  fs::path root;
  ScopedEnv env;
};

inline void append_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

inline std::string lines(const std::vector<json>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.dump() + "\n";
  return out;
}

// Sets the modification time in whole seconds since the epoch.
inline void set_mtime(const fs::path& path, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline json header(const std::string& id, const std::string& extra = "{}") {
  json h = {
      {"type", "session"}, {"id", id}, {"cwd", "/w"}, {"timestamp", "2024-01-02T03:04:05.678Z"}};
  h.update(json::parse(extra));
  return h;
}

inline json user_message(const std::string& text) {
  return {{"type", "message"}, {"id", "m"}, {"message", {{"role", "user"}, {"content", text}}}};
}

}  // namespace session_test
