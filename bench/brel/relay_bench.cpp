// Lines per second and MB per second from the stand-in agent through
// brel_spawn's output relay to a channel, headless, against the floor of the
// same bytes piped through cat in the same run. With the runner's path, the
// same flood also goes through `kestrun-invoke --stdio` (spawn request in,
// channel lines out, read by this program as a script would).
//
//   brel_relay_bench STANDIN [SMALL_LINES] [LARGE_LINES] [KESTRUN_INVOKE]
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "src/agent/processes.hpp"

namespace agent = kestrun::agent;
using Clock = std::chrono::steady_clock;

namespace {

class CountingSink final : public kestrun::shell::ChannelSink {
 public:
  bool deliver(uint64_t, uint64_t, std::string message) override {
    std::lock_guard lock(mu_);
    ++messages_;
    bytes_ += message.size();
    if (message.starts_with("{\"type\":\"exit\"")) {
      done_ = true;
      cv_.notify_all();
    }
    return true;
  }
  void wait_exit() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  unsigned long long messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned long long messages_ = 0, bytes_ = 0;
  bool done_ = false;
};

double relay_seconds(long long lines, long long size, unsigned long long& messages) {
  ::setenv("BREL_STANDIN_FLOOD", std::to_string(lines).c_str(), 1);
  ::setenv("BREL_STANDIN_FLOOD_SIZE", std::to_string(size).c_str(), 1);
  agent::Registry registry;
  auto sink = std::make_shared<CountingSink>();
  auto start = Clock::now();
  auto r = agent::brel_spawn(registry, "bench", ".", std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, kestrun::shell::Channel(1, 0, sink));
  if (!r) {
    std::fprintf(stderr, "brel_spawn: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  sink->wait_exit();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  messages = sink->messages();
  return s;
}

double cat_seconds(const std::string& standin, long long lines, long long size) {
  std::string cmd = "BREL_STANDIN_FLOOD=" + std::to_string(lines) +
                    " BREL_STANDIN_FLOOD_SIZE=" + std::to_string(size) + " '" + standin +
                    "' --mode rpc-ui --cwd . </dev/null | cat >/dev/null";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "floor run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from starting `kestrun-invoke --stdio` with one brel_spawn request
// until the agent's exit message has been read from its standard output.
double runner_seconds(const std::string& invoke, unsigned long long& lines_out) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  // Started the way system() starts the floor's shell: a fork of this
  // process (all of the application's libraries mapped) would charge its
  // copy to the runner.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::posix_spawn_file_actions_addclose(&actions, fd);
  char* const argv[] = {const_cast<char*>(invoke.c_str()), const_cast<char*>("--stdio"), nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, invoke.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "kestrun-invoke: %s\n", std::strerror(spawned));
    std::exit(1);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string request =
      "{\"id\":1,\"cmd\":\"brel_spawn\",\"args\":{\"procId\":\"bench\",\"cwd\":\".\","
      "\"onEvent\":{\"__kestrunChannel\":1}}}\n";
  if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::exit(1);
  }
  static constexpr char kExit[] = "{\"type\":\"exit\"";
  const std::size_t keep = sizeof kExit - 2;
  std::string buf(1 << 20, '\0');
  std::size_t carried = 0;
  lines_out = 0;
  bool seen = false;
  while (!seen) {
    ssize_t n = ::read(out[0], buf.data() + carried, buf.size() - carried);
    if (n <= 0) break;
    const std::size_t have = carried + static_cast<std::size_t>(n);
    // Counted with memchr, as a line reader would find them: a byte-by-byte
    // loop here would be slower than the runner it measures.
    const char* const stop = buf.data() + have;
    for (const char* p = buf.data() + carried;
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(stop - p))));
         ++p) {
      ++lines_out;
    }
    seen = ::memmem(buf.data(), have, kExit, sizeof kExit - 1) != nullptr;
    carried = std::min(keep, have);
    std::memmove(buf.data(), buf.data() + have - carried, carried);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in[1]);  // end of requests: the runner exits
  char rest[65536];
  while (::read(out[0], rest, sizeof rest) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!seen) {
    std::fprintf(stderr, "kestrun-invoke ended without the agent's exit message\n");
    std::exit(1);
  }
  return s;
}

// `aim` follows the figure it bounds: after lines/s (`rate_aim`) or the ratio.
void run_runner_case(const std::string& standin, const std::string& invoke, const char* name,
                     long long lines, long long size, const char* rate_aim, const char* aim) {
  const double mb = static_cast<double>(lines) * static_cast<double>(size) / 1e6;
  ::setenv("BREL_STANDIN_FLOOD", std::to_string(lines).c_str(), 1);
  ::setenv("BREL_STANDIN_FLOOD_SIZE", std::to_string(size).c_str(), 1);
  double floor = 1e9, runner = 1e9;
  unsigned long long out_lines = 0;
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, cat_seconds(standin, lines, size));
    runner = std::min(runner, runner_seconds(invoke, out_lines));
  }
  std::printf("%-12s lines=%lld size=%lld lines printed=%llu\n", name, lines, size, out_lines);
  std::printf("  floor (cat): %12.0f lines/s %9.1f MB/s\n", lines / floor, mb / floor);
  std::printf("  runner:      %12.0f lines/s%s %9.1f MB/s   ratio %.2f of floor%s\n",
              lines / runner, rate_aim, mb / runner, floor / runner, aim);
}

void run_case(const std::string& standin, const char* name, long long lines, long long size,
              const char* aim) {
  const double mb = static_cast<double>(lines) * static_cast<double>(size) / 1e6;
  // Best of three each, so one scheduling hiccup does not decide the ratio.
  double floor = 1e9, relay = 1e9;
  unsigned long long messages = 0;
  for (int i = 0; i < 3; ++i) {
    floor = std::min(floor, cat_seconds(standin, lines, size));
    relay = std::min(relay, relay_seconds(lines, size, messages));
  }
  std::printf("%-12s lines=%lld size=%lld messages=%llu\n", name, lines, size, messages);
  std::printf("  floor (cat): %12.0f lines/s %9.1f MB/s\n", lines / floor, mb / floor);
  std::printf("  relay:       %12.0f lines/s %9.1f MB/s   ratio %.2f of floor%s\n", lines / relay,
              mb / relay, floor / relay, aim);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: brel_relay_bench STANDIN [SMALL_LINES] [LARGE_LINES]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string standin = argv[1];
  long long small = argc > 2 ? std::atoll(argv[2]) : 1000000;
  long long large = argc > 3 ? std::atoll(argv[3]) : 10000;
  ::setenv("KESTRUN_BREL_PATH", standin.c_str(), 1);
  // The stand-in writes its session file there; keep it out of the user's home.
  char tmpl[] = "/tmp/kestrun-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  ::setenv("KESTRUN_CONFIG_DIR", tmpl, 1);
  ::setenv("BREL_STANDIN_EXIT_CODE", "0", 1);
  std::printf("relay to a channel\n");
  run_case(standin, "small lines", small, 100, "");
  run_case(standin, "large lines", large, 20000, " (aim >= 0.50)");
  if (argc > 4) {
    const std::string invoke = argv[4];
    std::printf("through kestrun-invoke --stdio\n");
    run_runner_case(standin, invoke, "small lines", small, 100, " (aim >= 1000000)", "");
    run_runner_case(standin, invoke, "large lines", large, 20000, "", " (aim >= 0.50)");
  }
  std::error_code ignored;
  std::filesystem::remove_all(tmpl, ignored);
  return 0;
}
