// The agent stand-in fills the statistics the application reads: a turn
// played through it, then its stats_sync, and the statistics answer with that
// turn's requests, tokens, cost and tool calls.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "src/stats/stats.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using kestrun::stats::stats_get;
using nlohmann::json;

// One stand-in in RPC mode, its frames read line by line.
class StandinAgent {
 public:
  StandinAgent(const fs::path& config, const fs::path& agent, const fs::path& cwd,
               bool no_session = false) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    const std::string path = kestrun_test::brel_standin_path();
    const std::string config_text = config.string(), agent_text = agent.string(),
                      cwd_text = cwd.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::setenv("NOX_CONFIG_DIR", config_text.c_str(), 1);
      ::setenv("NOX_CODING_AGENT_DIR", agent_text.c_str(), 1);
      ::execl(path.c_str(), path.c_str(), "--mode", "rpc-ui", "--cwd", cwd_text.c_str(),
              no_session ? "--no-session" : static_cast<char*>(nullptr),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~StandinAgent() {
    if (to_ >= 0) ::close(to_);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      // End of input ends it; a stand-in that hangs is ended here.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50'000);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }

  void send(const json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The first frame for which `wanted` holds, within 30 s; null otherwise.
  template <class Wanted>
  json wait_for(Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        auto frame = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (frame.is_object() && wanted(frame)) return frame;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

  json response(const std::string& id) {
    return wait_for(
        [&](const json& f) { return f.value("type", "") == "response" && f["id"] == id; });
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

json get_json(const std::string& path) {
  auto reply = stats_get(path);
  EXPECT_TRUE(reply) << path << ": " << (reply ? "" : reply.error().message);
  return reply ? json::parse(*reply) : json();
}

TEST(StandinStatistics, ATurnPlayedThenSyncedShowsInTheStatistics) {
  kestrun_test::TempDir tmp;
  const fs::path config = tmp / "config", agent = tmp / "config" / "agent", work = tmp / "work";
  fs::create_directories(work);
  std::ofstream(work / "notes.txt") << "primeira linha\n";
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_CONFIG_DIR", config.string()).set("KESTRUN_AGENT_DIR", agent.string());

  {
    StandinAgent conversation(config, agent, work);
    conversation.send({{"id", "p1"}, {"type", "prompt"}, {"message", "Por que o teste falha?"}});
    ASSERT_TRUE(conversation.response("p1").value("success", false));
    ASSERT_FALSE(
        conversation.wait_for([](const json& f) { return f["type"] == "agent_end"; }).is_null());
  }

  // The statistics database does not exist until the agent syncs.
  EXPECT_FALSE(stats_get("/api/stats/overview?range=all"));

  // The control engine is a process of its own, without a session; it syncs
  // what the other played.
  StandinAgent control(config, agent, work, /*no_session=*/true);
  control.send({{"id", "s1"}, {"type", "stats_sync"}});
  json synced = control.response("s1");
  ASSERT_TRUE(synced.value("success", false)) << synced.dump();
  EXPECT_GT(synced["data"].value("processed", 0), 0);

  json overall = get_json("/api/stats/overview?range=all")["overall"];
  // The read, then the closing message: two model requests.
  EXPECT_EQ(overall.value("totalRequests", 0), 2) << overall.dump();
  EXPECT_GT(overall.value("totalInputTokens", 0), 0);
  EXPECT_GT(overall.value("totalOutputTokens", 0), 0);
  EXPECT_GT(overall.value("totalCost", 0.0), 0.0);
  EXPECT_EQ(overall.value("unpricedRequests", -1), 0);

  json tools = get_json("/api/stats/tools?range=all")["byTool"];
  ASSERT_EQ(tools.size(), 1u) << tools.dump();
  EXPECT_EQ(tools[0].value("tool", ""), "read");
  EXPECT_EQ(tools[0].value("calls", 0), 1);

  json sessions = get_json("/api/sessions");
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0].value("title", ""), "Por que o teste falha?");
  EXPECT_EQ(sessions[0].value("requests", 0), 2);
  EXPECT_EQ(sessions[0].value("toolCalls", 0), 1);
  EXPECT_GT(sessions[0].value("costTotal", 0.0), 0.0);

  // The table and the trace tell the same session alike.
  json trace = get_json("/api/session/trace?file=" + sessions[0].value("file", ""))["summary"];
  EXPECT_EQ(trace.value("requests", 0), 2) << trace.dump();
  EXPECT_EQ(trace.value("toolCalls", 0), 1);
  EXPECT_DOUBLE_EQ(trace.value("costTotal", 0.0), sessions[0].value("costTotal", -1.0));

  // What the user typed is recorded too.
  json frustration = get_json("/api/stats/frustration?range=all");
  EXPECT_EQ(frustration["overall"].value("messages", 0), 1) << frustration.dump();

  // Nothing new: nothing folded twice.
  control.send({{"id", "s2"}, {"type", "stats_sync"}});
  EXPECT_EQ(control.response("s2")["data"].value("processed", -1), 0);
  EXPECT_EQ(get_json("/api/stats/overview?range=all")["overall"].value("totalRequests", 0), 2);
}

}  // namespace
