#include "rpc_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>

#include "agent.hpp"
#include "environment.hpp"
#include "output.hpp"

namespace standin {

namespace fs = std::filesystem;

namespace {

// BREL_STANDIN_GRANDCHILD: a process in the agent's group that sleeps for
// ever, its pid written to `pid_file` whole.
void start_grandchild(const std::string& pid_file) {
  // The child inherits the process group and never leaves this function: it loops in pause() until
  // a signal ends it. The parent goes on to write the pid.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Without this the child would hold the client's pipes open, and a reader would see no end of
    // output after the agent exits.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    while (true) ::pause();
  }
  if (pid < 0) {
    diag("fork failed");
    return;
  }
  // Written beside the target and renamed after the inner block closes the stream, so a watcher
  // that sees `pid_file` finds the full number in it.
  std::string tmp = pid_file + ".tmp";
  {
    std::ofstream f(tmp);
    f << pid << "\n";
  }
  std::error_code ec;
  fs::rename(tmp, pid_file, ec);
}

// BREL_STANDIN_FLOOD: `count` lines of `size` bytes, newline included.
void flood(long long count, long long size) {
  // A size below 1 becomes 1, a bare newline. With size 100 a line is 99 letters and the newline,
  // and a block holds 65536 / 100 = 655 lines; 1000 lines go out as 655, then 345. A line longer
  // than 65536 bytes gives 0, raised to 1 so that the loop still advances.
  if (size < 1) size = 1;
  std::string line(static_cast<std::size_t>(size - 1), 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  std::string block;
  const std::size_t per_block = std::max<std::size_t>(1, (1 << 16) / line.size());
  for (std::size_t i = 0; i < per_block; ++i) block += line;
  long long left = count;
  while (left > 0) {
    long long n = std::min<long long>(left, static_cast<long long>(per_block));
    std::string_view part(block.data(), static_cast<std::size_t>(n) * line.size());
    if (!write_all(1, part)) return;
    left -= n;
  }
}

}  // namespace

int run_rpc(Options options) {
  if (auto file = env_value("BREL_STANDIN_GRANDCHILD")) start_grandchild(*file);
  // Set before the ready frame so that the limit covers that frame too.
  if (auto n = env_int("BREL_STANDIN_CHUNK_BYTES", 0); n > 0) {
    output.set_chunk_limit(static_cast<std::size_t>(n));
  }
  for (long long i = 0, n = env_int("BREL_STANDIN_STDERR_LINES", 0); i < n; ++i) {
    diag("diagnostic line " + std::to_string(i + 1));
  }
  Agent agent(std::move(options));
  output.frame(agent.ready_frame());

  if (auto n = env_int("BREL_STANDIN_LONG_LINE", 0); n > 0) {
    // The value may be longer than one byte: n counts repeats, so 10 times a two-byte character is
    // 20 bytes.
    std::string c = env_value("BREL_STANDIN_LONG_LINE_CHAR").value_or("a");
    std::string line;
    line.reserve(static_cast<std::size_t>(n) * c.size());
    for (long long i = 0; i < n; ++i) line += c;
    output.raw_line(line);
  }
  if (auto n = env_int("BREL_STANDIN_FLOOD", 0); n > 0) {
    flood(n, env_int("BREL_STANDIN_FLOOD_SIZE", 100));
    return exit_code();
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    // A line of just blanks or a lone carriage return is no request and gets no answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    agent.handle_line(line);
  }
  // Stays alive after the input closes, so finish() is not reached and a signal has to end the
  // process.
  if (env_value("BREL_STANDIN_IGNORE_EOF")) {
    while (true) ::pause();
  }
  agent.finish();
  return exit_code();
}

}  // namespace standin
