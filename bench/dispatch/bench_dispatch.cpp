// Each dispatcher road against its floor: the same body called directly (on
// the delivering thread), a bare post to the runtime and back (task), and a
// bare hand-off to the blocking pool and back (blocking).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <boost/asio/post.hpp>

#include "src/commands/dispatcher.hpp"

using namespace kestrun;
using namespace kestrun::commands;
using nlohmann::json;

namespace {

// Waits for one answer at a time.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers an answer that comes before wait() is called, as can happen when the body runs on
  // the delivering thread; a bare notify would be lost then.
  bool done = false;
  void signal() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    // Cleared under the same lock so that the next iteration waits for its own answer; left true,
    // the second wait() would return at once.
    done = false;
  }
};

json body(uint64_t id) {
  return json{{"id", id}, {"ok", true}};
}

// The last two bindings differ only in the command name, so it is the name that decides between
// the task road and the blocking one.
std::shared_ptr<Dispatcher> make_dispatcher() {
  auto d = std::make_shared<Dispatcher>(make_context(nullptr, nullptr));
  d->wiring().bind("notify_caps", [] { return body(1); });  // delivering thread
  d->wiring().bind("pty_resize", &body, "id");              // task
  d->wiring().bind("fs_stat", &body, "id");                 // blocking pool
  return d;
}

// One call is in flight at a time, so the figure is the latency of a full trip, not throughput.
// The dispatcher is built before the loop and stays out of the time.
void run_dispatch(benchmark::State& state, const char* name) {
  auto d = make_dispatcher();
  Waiter w;
  json args{{"id", 7}};
  for (auto _ : state) {
    kestrun::shell::Call call;
    call.name = name;
    call.body = kestrun::shell::CallBody::json(args);
    call.resolver = kestrun::shell::Resolver([&w](bool, std::string text) {
      benchmark::DoNotOptimize(text);
      w.signal();
    });
    d->dispatch_command(call);
    w.wait();
  }
}

void BM_direct_body(benchmark::State& state) {
  Waiter w;
  json args{{"id", 7}};
  for (auto _ : state) {
    kestrun::shell::Resolver r([&w](bool, std::string text) {
      benchmark::DoNotOptimize(text);
      w.signal();
    });
    json copy = args;
    r.resolve(body(copy["id"].get<uint64_t>()));
    w.wait();
  }
}
void BM_dispatch_sync(benchmark::State& state) {
  run_dispatch(state, "notify_caps");
}

void BM_post_roundtrip(benchmark::State& state) {
  Waiter w;
  auto ex = runtime::Runtime::get().executor();
  for (auto _ : state) {
    boost::asio::post(ex, [&w] {
      benchmark::DoNotOptimize(body(7).dump());
      w.signal();
    });
    w.wait();
  }
}
void BM_dispatch_task(benchmark::State& state) {
  run_dispatch(state, "pty_resize");
}

void BM_blocking_roundtrip(benchmark::State& state) {
  Waiter w;
  auto ex = runtime::Runtime::get().executor();
  for (auto _ : state) {
    boost::asio::post(ex, [&w, ex] {
      // Three hops in all: runtime, pool, runtime. The text is built on the pool, and the last hop
      // holds its own copy because the pool's function may have ended by the time it runs.
      runtime::Runtime::get().blocking().post_fn([&w, ex] {
        auto text = body(7).dump();
        boost::asio::post(ex, [&w, text] {
          benchmark::DoNotOptimize(text);
          w.signal();
        });
      });
    });
    w.wait();
  }
}
void BM_dispatch_blocking(benchmark::State& state) {
  run_dispatch(state, "fs_stat");
}

}  // namespace

// Registered so that each floor is listed just above the road it is compared with.
BENCHMARK(BM_direct_body);
BENCHMARK(BM_dispatch_sync);
BENCHMARK(BM_post_roundtrip);
BENCHMARK(BM_dispatch_task);
BENCHMARK(BM_blocking_roundtrip);
BENCHMARK(BM_dispatch_blocking);
BENCHMARK_MAIN();
