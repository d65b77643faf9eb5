// Restarts of the quick tunnel: the stand-in program prints its address and
// exits at once; the worker (no backoff, an address check that always passes)
// starts it again and reports "up". Measured per cycle against the floor of
// spawning the same program and reading its output up to its end, in the
// same run.
//
//   bench_tunnel FAKE_PROGRAM EMPTY_FOLDER [RUNS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/files/digest.hpp"
#include "core/files/line_reader.hpp"
#include "src/remote/tunnel.hpp"

namespace tunnel = kestrun::remote::tunnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Spawns the program as the worker would and reads its standard error to the
// end; true when the address line came.
bool direct_run(const fs::path& program, const fs::path& config) {
  auto child = tunnel::spawn_tunnel(tunnel::tunnel_command(program, config, 1));
  if (!child) return false;
  bool found = false;
  kestrun::UniqueFd err = std::move(child->stderr_pipe);
  kestrun::for_each_line(err.get(), [&](std::string_view line) {
    if (!found && tunnel::find_public_url(line, "tunnel.test")) found = true;
  });
  (void)child->wait();
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_tunnel FAKE_PROGRAM EMPTY_FOLDER [RUNS]\n");
    return 2;
  }
  const std::string source = read_all(argv[1]);
  const fs::path bin = fs::path(argv[2]) / "bin";
  const int runs = argc > 3 ? std::max(10, std::atoi(argv[3])) : 200;
  fs::create_directories(bin);
  write_all(bin / "cloudflared", source);
  fs::permissions(bin / "cloudflared", fs::perms::owner_all);
  write_all(bin / "plan", "finish=0\n");

  // Floor: the same program, spawned and read directly.
  const auto floor_start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!direct_run(bin / "cloudflared", bin / "empty.yml")) {
      std::fprintf(stderr, "the stand-in printed no address\n");
      return 1;
    }
  }
  const double floor_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - floor_start).count() / runs;

  // The worker: count "up" reports; the clock starts at the first one.
  std::mutex mu;
  std::condition_variable changed;
  int ups = 0;
  Clock::time_point first_up, last_up;
  tunnel::WorkerOptions options;
  options.settings.domain = "tunnel.test";
  options.timing.backoff_unit = Clock::duration::zero();
  options.check = [](const std::string&) {
    return tunnel::AddressCheck{tunnel::AddressCheck::Outcome::Ok, ""};
  };
  kestrun::setup::TunnelProgramPin pin;
  pin.size = source.size();
  pin.sha256 = kestrun::sha256_hex(std::string_view(source));
  pin.label = "o cloudflared";
  options.pin = pin;
  auto handle = tunnel::start_worker(
      bin, 1,
      [&](kestrun::remote::TunnelEvent e) {
        if (e.kind != kestrun::remote::TunnelEvent::Kind::Up) return;
        std::lock_guard lock(mu);
        if (++ups == 1) first_up = Clock::now();
        last_up = Clock::now();
        changed.notify_all();
      },
      options);
  if (!handle) {
    std::fprintf(stderr, "worker: %s\n", handle.error().c_str());
    return 1;
  }
  {
    std::unique_lock lock(mu);
    if (!changed.wait_for(lock, std::chrono::minutes(5), [&] { return ups >= runs + 1; })) {
      std::fprintf(stderr, "the worker came up only %d times\n", ups);
      return 1;
    }
  }
  handle->stop();
  double worker_ms;
  {
    std::lock_guard lock(mu);
    worker_ms = std::chrono::duration<double, std::milli>(last_up - first_up).count() / runs;
  }

  double ratio = worker_ms / floor_ms;
  std::printf(
      "tunnel restart: %.2f ms per exit-to-up cycle through the worker, %.2f ms spawning "
      "and reading directly (floor), %d cycles\n",
      worker_ms, floor_ms, runs);
  std::printf("ratio %.2fx (aim <= 2x) %s\n", ratio, ratio <= 2.0 ? "ok" : "ABOVE AIM");
  return 0;
}
