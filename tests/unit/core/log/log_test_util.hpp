// Shared helpers of the log tests: a scratch folder, whole-file reads and a
// temporary process-wide sink.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "unit/support/test_env.hpp"

namespace logx_test {

namespace fs = std::filesystem;

struct LogTempDir {
  fs::path path;
  LogTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logx-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~LogTempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using kestrun_test::read_file;
using kestrun_test::write_file;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Sets an environment variable for one scope (nullopt: unset).
struct LogScopedEnv {
  std::string name;
  std::optional<std::string> old;
  LogScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
    ::tzset();
  }
  ~LogScopedEnv() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
    ::tzset();
  }
};

// A process-wide sink over a scratch folder for one test; none afterwards.
struct GlobalSink {
  LogTempDir dir;
  GlobalSink() {
    auto s = kestrun::log::LogSink::open(dir.path);
    EXPECT_TRUE(s) << s.error();
    kestrun::log::testing::replace_sink(std::move(*s));
  }
  ~GlobalSink() { kestrun::log::testing::replace_sink(nullptr); }
  fs::path app_log() const { return dir.path / "app.log"; }
  std::string flushed_log() const {
    EXPECT_TRUE(kestrun::log::flush_wait(std::chrono::seconds(30)));
    return read_file(app_log());
  }
  // The log without the program's own records: what the page appended. The
  // sink is the process's one log, and a thread an earlier test left serving
  // its child (an agent's reader logs the agent's exit) may still write to it.
  std::string flushed_page_text() const {
    const std::string log = flushed_log();
    std::string kept;
    std::string_view rest = log;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      rest.remove_prefix(line.size());
      if (!(line.starts_with("{\"timestamp\":") && line.find("\"src\":\"native\"") != line.npos)) {
        kept += line;
      }
    }
    return kept;
  }
};

}  // namespace logx_test
