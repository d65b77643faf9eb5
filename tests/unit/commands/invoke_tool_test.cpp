// kestrun-invoke run as a program, the way scripts and benchmarks use it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include "unit/support/test_dirs.hpp"

namespace fs = std::filesystem;

namespace {

struct Run {
  int code = -1;
  std::string out;
};

// Runs a shell command line and captures its standard output.
Run run(const std::string& cmdline) {
  Run r;
  FILE* p = ::popen(cmdline.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string tool() {
  return kestrun_test::test_binary_dir() + "/tools/kestrun-invoke/kestrun-invoke";
}

}  // namespace

TEST(KestrunInvoke, PrintsBrelPathsInOrder) {
  fs::path home = fs::temp_directory_path() / ("kestrun-invoke-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  auto r = run("env -u KESTRUN_CONFIG_DIR -u XDG_DATA_HOME HOME=" + home.string() +
               " KESTRUN_AGENT_DIR=/tmp/a " + tool() + " brel_paths '{}'");
  EXPECT_EQ(r.code, 0);
  auto v = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"home", "agentDir", "sessionsDir", "configYml",
                                            "userMcpJson", "appDataDir", "chatRoot"}));
  EXPECT_EQ(v["agentDir"], "/tmp/a");
  EXPECT_EQ(v["sessionsDir"], "/tmp/a/sessions");
  fs::remove_all(home);
}

TEST(KestrunInvoke, ErrorsGoToStandardErrorWithExitCodeOne) {
  auto refused = run(tool() + " remote_mode_set '{\"mode\": \"LAN\"}' 2>&1");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "modo desconhecido: LAN\n");
  auto unknown = run(tool() + " STATS_GET 2>&1");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Command STATS_GET not found\n");
  auto bad = run(tool() + " remote_respond '{\"id\": 1.5}' 2>/dev/null");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
}

TEST(KestrunInvoke, StdioAnswersEachRequestAsALine) {
  fs::path in = fs::temp_directory_path() / ("kestrun-invoke-in-" + std::to_string(::getpid()));
  {
    std::ofstream f(in);
    f << R"({"id": 1, "cmd": "notify_caps"})"
      << "\n"
      << R"({"id": "b", "cmd": "remote_pair_answer", "args": {"id": 1}})"
      << "\n"
      << R"({"id": 3, "cmd": "log_append", "raw": "linha"})"
      << "\n"
      << R"({"id": 4, "cmd": "nada"})"
      << "\n"
      << "not json\n";
  }
  auto r = run(tool() + " --stdio < " + in.string());
  fs::remove(in);
  EXPECT_EQ(r.code, 0);
  std::map<std::string, nlohmann::json> by_id;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line);
    by_id[v["id"].dump()] = v;
  }
  ASSERT_EQ(by_id.size(), 5u) << r.out;
  EXPECT_EQ(by_id["1"], nlohmann::json::parse(R"({"id":1,"ok":true,"value":{"banner":true}})"));
  EXPECT_EQ(by_id["\"b\""]["error"],
            "invalid args `allow` for command `remote_pair_answer`: command remote_pair_answer "
            "missing required key allow");
  EXPECT_EQ(by_id["3"], nlohmann::json::parse(R"({"id":3,"ok":true,"value":null})"));
  EXPECT_EQ(by_id["4"]["error"], "Command nada not found");
  EXPECT_EQ(by_id["null"]["ok"], false);
}

TEST(KestrunInvoke, BrelPathsWithoutAnyHomeFails) {
  // Needs a user without a password-database entry, which only root can become.
  if (::geteuid() != 0 || ::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  auto r =
      run("cd / && env -u KESTRUN_CONFIG_DIR HOME= setpriv --reuid=54321 --regid=54321 "
          "--clear-groups " +
          tool() + " brel_paths 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "diretório home desconhecido\n");
}
