// Channel throughput into a page: messages of 100 and 7,600 bytes sent from a
// worker thread through the window's outbox, against the floor of one script
// that hands the page the same items in a single batch.
#include <cstdio>
#include <thread>

#include "shell/bridge/outbox.hpp"
#include "shell/gtk/app.hpp"

using namespace kestrun::shell;
using Clock = std::chrono::steady_clock;

namespace {

// One timed run. `kind` is both the argument given to the page's startTrial and the command name
// the handler in main tells the two ways apart by.
struct Trial {
  const char* kind;  // "bench_stream" (the outbox) or "bench_floor" (one script)
  int count;
  size_t size;
};

// One JSON message of exactly `size` bytes: {"type":"stdout","line":"xxx…"}.
std::string message_of(size_t size) {
  // Head and tail take 25 and 2 bytes, so a 100-byte message holds 73 x's. `size` must be at least
  // 27, as the subtraction is unsigned.
  std::string head = R"({"type":"stdout","line":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Runs the trials one after another: start_next asks the page to begin, the handler in main sends
// the items and sets `started`, and bench_done records the time and moves on. `seconds[i]` belongs
// to `trials[i]`, which report relies on.
struct Bench {
  std::shared_ptr<App> app;
  std::vector<Trial> trials;
  size_t next = 0;
  Clock::time_point started;
  std::vector<double> seconds;  // per trial

  void start_next() {
    if (next == trials.size()) {
      report();
      app->exit(0);
      return;
    }
    const Trial& t = trials[next];
    auto w = app->get_window("main");
    (void)w->eval("window.startTrial(" + nlohmann::json(t.kind).dump() + ", " +
                  std::to_string(t.count) + ")");
  }

  void report() {
    const int runs = 3;
    std::printf("%-7s %9s %12s %10s %14s %10s %7s\n", "message", "count", "msgs/s", "MB/s",
                "floor MB/s", "floor s", "ratio");
    // Steps through groups of six trials of one message size, so `runs` must equal the one in
    // main.
    for (size_t i = 0; i + 2 * runs <= trials.size(); i += 2 * runs) {
      // Median of the runs of each kind.
      std::vector<double> ours, floor;
      for (int r = 0; r < runs; ++r) {
        // main queues the kinds alternately: offsets 0, 2 and 4 are the outbox, 1, 3 and 5 the
        // floor.
        ours.push_back(seconds[i + 2 * r]);
        floor.push_back(seconds[i + 2 * r + 1]);
      }
      std::sort(ours.begin(), ours.end());
      std::sort(floor.begin(), floor.end());
      const Trial& t = trials[i];
      double mb = double(t.count) * double(t.size) / 1e6;
      // Index 1 is the median of three sorted runs. The ratio is floor time over outbox time, so
      // 0.1 s against 0.2 s prints 0.50 and higher is better.
      std::printf("%5zuB %9d %12.0f %10.1f %14.1f %10.3f %7.2f\n", t.size, t.count,
                  t.count / ours[1], mb / ours[1], mb / floor[1], floor[1], floor[1] / ours[1]);
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  const int runs = 3;
  for (auto [count, size] : {std::pair{200000, size_t(100)}, std::pair{5000, size_t(7600)}}) {
    for (int r = 0; r < runs; ++r) {
      bench.trials.push_back({"bench_stream", count, size});
      bench.trials.push_back({"bench_floor", count, size});
    }
  }

  AppConfig config;
  config.csp = "default-src 'self'; script-src 'self'";
  WindowConfig w;
  w.label = "main";
  w.width = 400;
  w.height = 300;
  config.windows.push_back(w);

  auto handler = [&bench](Call&& call) -> bool {
    if (call.name == "bench_ready") {
      call.resolver.resolve(nullptr);
      bench.start_next();
      return true;
    }
    if (call.name == "bench_done") {
      // The clock is read before the reply, and the time includes the page's own bench_done call
      // coming back.
      bench.seconds.push_back(std::chrono::duration<double>(Clock::now() - bench.started).count());
      call.resolver.resolve(nullptr);
      // Advanced before start_next is queued, which picks its trial by this index.
      ++bench.next;
      bench.app->run_on_main([&bench] { bench.start_next(); });
      return true;
    }
    if (call.name != "bench_stream" && call.name != "bench_floor") return false;
    const Trial& t = bench.trials[bench.next];
    uint64_t id = call.body.value()["onEvent"][std::string(kChannelKey)].get<uint64_t>();
    auto ch = call.channel_for(id);
    std::string msg = message_of(t.size);
    call.resolver.resolve(nullptr);
    if (call.name == "bench_stream") {
      bench.started = Clock::now();
      // The detached thread outlives this call, so it holds its own channel, text and count.
      std::thread([ch = *ch, msg, count = t.count] {
        for (int i = 0; i < count; ++i) ch.send_json_text(msg);
      }).detach();
    } else {
      // The floor: the very items the outbox would build, handed to the page
      // as one literal script with nothing parsed or copied on the way.
      std::string script("window.__KESTRUN__&&window.__KESTRUN__.__deliver([");
      // Besides the message, an item needs 6 characters plus the digits of the id, so 24 leaves
      // room for 18 digits and the script grows without reallocating.
      script.reserve(script.size() + size_t(t.count) * (msg.size() + 24));
      std::string item = "[0," + std::to_string(id) + "," + msg + "]";
      for (int i = 0; i < t.count; ++i) {
        if (i) script += ',';
        script += item;
      }
      script += "])";
      // Started only once the script is built, so assembling it isn't charged to the floor.
      bench.started = Clock::now();
      (void)bench.app->get_window("main")->eval(std::move(script));
    }
    return true;
  };

  auto built = AppBuilder()
                   .config(config)
                   .assets(embedded_assets())
                   .command_handler(handler)
                   .setup([](App& app) -> kestrun::Result<void> {
                     auto w = app.create_window(*app.config().window("main"));
                     if (!w) return kestrun::fail(w.error());
                     return kestrun::Ok{};
                   })
                   .build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  // Set before the main loop runs, because start_next and the handler reach the window through it.
  bench.app = *built;
  return bench.app->run(argc, argv);
}
