// Shared pieces of the tools tests: a scratch config folder and home, the
// agent stand-in with its call log, local marketplace repositories, and the
// warnings of the log.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "tests/unit/support/test_dirs.hpp"
#include "tests/unit/support/test_env.hpp"

namespace tools_test {

namespace fs = std::filesystem;
using kestrun_test::read_file;
using kestrun_test::write_file;

inline void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A config folder, a home folder and the agent stand-in as the agent program,
// every command line it runs appended to a log.
struct World {
  kestrun_test::TempDir tmp;
  kestrun_test::ScopedEnv env;
  fs::path config = tmp / "config";
  fs::path home = tmp / "home";
  fs::path plugin_log = tmp / "plugin-calls.log";
  fs::path repos = tmp / "repos";

  World() {
    fs::create_directories(config);
    fs::create_directories(home);
    env.set("HOME", home.string())
        .set("KESTRUN_CONFIG_DIR", config.string())
        .set("KESTRUN_BREL_PATH", kestrun_test::brel_standin_path())
        .set("BREL_STANDIN_PLUGIN_LOG", plugin_log.string())
        .set("BREL_STANDIN_MARKETPLACE_BASE", repos.string())
        .unset("KESTRUN_AGENT_DIR")
        .unset("BREL_STANDIN_EXIT_CODE")
        .unset("BREL_STANDIN_SLEEP_MS")
        .unset("BREL_STANDIN_STDERR_TEXT");
  }

  std::vector<std::string> plugin_calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(plugin_log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// Runs git in `dir`, failing the test when it does not succeed; gives stdout.
inline std::string git(const fs::path& dir, std::vector<std::string> args) {
  kestrun::ChildCommand cmd;
  cmd.program = "git";
  cmd.args = {"-c", "user.name=Test",          "-c", "user.email=test@example.invalid",
              "-c", "init.defaultBranch=main", "-C", dir.string()};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto ran = kestrun::run_with_timeout(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(ran && ran->exit_code == 0) << "git failed: " << (ran ? ran->err : ran.error());
  return ran ? ran->out : std::string();
}

// A bare marketplace repository at <base>/<repository>.git whose catalogue
// names the marketplace `name` and lists `plugin` from ./plugins/<plugin>.
// Returns the commit of its main branch.
inline std::string make_marketplace_repo(const fs::path& base, const std::string& repository,
                                         const std::string& name, const std::string& plugin) {
  const fs::path work = base / (".work-" + name);
  write_file(work / ".brel-plugin" / "marketplace.json",
             nlohmann::json{{"name", name},
                            {"plugins", {{{"name", plugin}, {"source", "./plugins/" + plugin}}}}}
                 .dump());
  write_file(work / "plugins" / plugin / "README.md", "the plugin\n");
  fs::create_directories((base / repository).parent_path());
  git(work, {"init", "-q"});
  git(work, {"add", "."});
  git(work, {"commit", "-q", "-m", "catalogue"});
  std::string head = git(work, {"rev-parse", "HEAD"});
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  git(base, {"clone", "-q", "--bare", work.string(), (base / (repository + ".git")).string()});
  return head;
}

// Collects app.log's records for the test's span.
class LogCapture {
 public:
  explicit LogCapture(const fs::path& dir) : dir_(dir) {
    auto sink = kestrun::log::LogSink::open(dir);
    EXPECT_TRUE(sink);
    if (sink) kestrun::log::testing::replace_sink(std::move(*sink));
  }
  ~LogCapture() { kestrun::log::testing::replace_sink(nullptr); }

  // The messages of the warnings written so far.
  std::vector<std::string> warnings() const { return messages("warn"); }

  // The messages written so far at `level`.
  std::vector<std::string> messages(const std::string& level) const {
    EXPECT_TRUE(kestrun::log::flush_wait(std::chrono::seconds(30)));
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "app.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("level", "") == level) out.push_back(j.value("message", ""));
    }
    return out;
  }

 private:
  fs::path dir_;
};

}  // namespace tools_test
