// MB/s of `cat` of a large text file through pty_spawn (reader thread, UTF-8
// carry, cutting, JSON messages) to a channel sink, against the floor of the
// same cat on a bare pseudo-terminal read in a tight loop, in the same run.
//
//   pty_bench EMPTY_FOLDER [MIB]
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "src/terminal/pty.hpp"
#include "src/terminal/terminal.hpp"

namespace terminal = kestrun::terminal;
using Clock = std::chrono::steady_clock;

namespace {

// Code-like text with some accented words, as a build log or a source file.
std::size_t write_text(const std::string& path, std::size_t bytes, std::size_t& lines) {
  static const char* kLines[] = {
      "  for (std::size_t index = 0; index < items.size(); ++index) total += items[index];",
      "[build] compilando src/terminal/terminal.cpp (configuração: RelWithDebInfo)",
      "error: expected ';' after expression -- verifique a declaração na linha anterior",
      "    return fail(CommandError(os_error_text(errno)));",
      "ok 1742 testes passaram em 3,2 s; nenhuma falha, nenhuma exceção",
      "",
  };
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  lines = 0;
  for (std::size_t i = 0; written < bytes; ++i) {
    std::string line = kLines[i % std::size(kLines)];
    line += '\n';
    out << line;
    written += line.size();
    ++lines;
  }
  return written;
}

// Counts the text bytes of "data" messages until `expected` have arrived.
class CountingSink final : public kestrun::shell::ChannelSink {
 public:
  explicit CountingSink(std::size_t expected) : expected_(expected) {}
  bool deliver(uint64_t, uint64_t, std::string message) override {
    static constexpr std::string_view kHead = R"({"type":"data","text":")";
    std::size_t bytes = 0;
    if (std::string_view(message).starts_with(kHead)) {
      std::string_view text(message.data() + kHead.size(), message.size() - kHead.size() - 2);
      // The file has no quote or backslash: every escape is \r or \n.
      bytes = text.size() - static_cast<std::size_t>(std::count(text.begin(), text.end(), '\\'));
    }
    std::lock_guard lock(mu_);
    received_ += bytes;
    if (received_ >= expected_) cv_.notify_all();
    return true;
  }
  bool wait_all() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(5), [&] { return received_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t expected_;
  std::size_t received_ = 0;
};

double relay_seconds(const std::string& folder, std::size_t expected) {
  terminal::PtyRegistry registry;
  auto sink = std::make_shared<CountingSink>(expected);
  auto start = Clock::now();
  auto r = terminal::pty_spawn(registry, "bench", folder, 200, 50, std::nullopt,
                               kestrun::shell::Channel(1, 0, sink));
  if (!r) {
    std::fprintf(stderr, "pty_spawn: %s\n", r.error().message.c_str());
    std::exit(1);
  }
  if (!sink->wait_all()) {
    std::fprintf(stderr, "relay run did not finish\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same cat with its output read straight from the master side.
double floor_seconds(const std::string& file, std::size_t expected) {
  auto start = Clock::now();
  auto pair = terminal::open_pty(50, 200);
  if (!pair) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    for (int fd = 0; fd < 3; ++fd) ::dup2(pair->slave.get(), fd);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pair->slave.reset();
  static char buffer[1 << 16];
  std::size_t total = 0;
  while (true) {
    ssize_t n = ::read(pair->master.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::waitpid(pid, nullptr, 0);
  if (total != expected) {
    std::fprintf(stderr, "floor run read %zu of %zu bytes\n", total, expected);
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pty_bench EMPTY_FOLDER [MIB]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  const std::string file = folder + "/output.txt";
  std::size_t lines = 0;
  const std::size_t size = write_text(file, mib << 20, lines);
  // The terminal turns each line feed into CR LF.
  const std::size_t expected = size + lines;

  // The "shell" the terminal starts: the default one, which prints the file.
  const std::string shell = folder + "/cat-shell";
  std::ofstream(shell) << "#!/bin/sh\nexec cat '" << file << "'\n";
  ::chmod(shell.c_str(), 0755);
  ::setenv("SHELL", shell.c_str(), 1);

  double floor = 1e9, relay = 1e9;
  // Best of five each, interleaved, so one scheduling hiccup does not decide
  // the ratio.
  for (int round = 0; round < 5; ++round) {
    floor = std::min(floor, floor_seconds(file, expected));
    relay = std::min(relay, relay_seconds(folder, expected));
  }
  const double mb = static_cast<double>(expected) / 1e6;
  std::printf("cat of %zu MiB of text (%zu bytes on the terminal)\n", mib, expected);
  std::printf("  floor (bare pty read): %8.1f MB/s\n", mb / floor);
  std::printf("  pty_spawn to channel:  %8.1f MB/s   ratio %.2f of floor (aim >= 0.50)\n",
              mb / relay, floor / relay);
  return 0;
}
