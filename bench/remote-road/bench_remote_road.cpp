// One phone's sequential requests on loopback, two ways in the same run:
//   floor: the host's events read by a loop that answers each request at once;
//   road:  the application's event loop turns each request into the
//          interface's "remote:request" event, and a separate thread (standing
//          in for the interface) parses it and answers with remote_respond.
// Aim: the road keeps at least 60% of the floor's requests per second.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/measure.hpp"
#include "bench/support/remote_requests.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/host/host.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/remote/event_loop.hpp"
#include "src/remote/state.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace async = kestrun::async;
namespace devices = kestrun::devices;
namespace endpoint = kestrun::endpoint;
namespace host = kestrun::host;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Measures the request rate of the same phone endpoint against two hosts started in turn on one
// directory. In the first, answer_at_once replies on the io threads; in the second, event_loop
// passes each request to Interface, whose worker thread parses the payload and replies through the
// shared Remote. requests_per_second drives both, so the difference in rate is the cost of the
// longer way. The first host is shut down before the second starts.
constexpr int kRequests = 3000;

using kestrun_bench::Fail;
using kestrun_bench::need;

// Stands in for the interface: events arrive on the loop's thread and are
// answered from a thread of its own, as the window's answers come back.
class Interface final : public kestrun::shell::EventSink {
 public:
  explicit Interface(kestrun::remote::Remote& remote)
      : remote_(remote), worker_([this] { serve(); }) {}
  // Sets the flag under the mutex so the worker can't miss it between testing its condition and
  // going to sleep. The join then keeps the other members alive until serve has returned.
  ~Interface() override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void emit(std::string_view, std::string) override {}
  kestrun::Result<void> emit_to(std::string_view, std::string_view event,
                                std::string payload) override {
    // Other events are accepted and dropped, since the worker can only answer requests.
    if (event != "remote:request") return kestrun::Ok{};
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(payload));
    }
    cv_.notify_one();
    return kestrun::Ok{};
  }

 private:
  void serve() {
    for (;;) {
      std::string payload;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        // An empty queue after the wait means done_ is set. Payloads still queued at that point
        // are answered first: with two left, the loop runs twice more and then returns.
        if (queue_.empty()) return;
        payload = std::move(queue_.front());
        queue_.pop_front();
      }
      // Parsing and answering happen outside the lock, so emit_to can queue the next payload
      // meanwhile.
      auto request = nlohmann::json::parse(payload);
      // The id from the payload tells Remote which request this answers. The empty object is the
      // same reply the floor gives, so both ways carry equal answers.
      kestrun::remote::remote_respond(remote_, request["id"].get<std::uint64_t>(),
                                      nlohmann::json::object(), std::nullopt);
    }
  }
  kestrun::remote::Remote& remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool done_ = false;
  // Declared last so that the mutex, condition variable, queue and flag exist before the thread
  // starts using them.
  std::thread worker_;
};

// Runs until the event channel ends; events other than requests are taken off it and ignored.
asio::awaitable<void> answer_at_once(async::Receiver<host::HostEvent> events) {
  while (auto e = co_await events.receive()) {
    if (auto* r = std::get_if<host::event::Request>(&*e)) r->reply.send(nlohmann::json::object());
  }
}

// Dials afresh for each host, and connecting isn't part of the request count. The shared_ptr is
// taken by value, so the coroutine frame holds the host while it measures, whereas the phone is
// only referred to and must outlive the call.
asio::awaitable<double> requests_per_second(endpoint::Endpoint& phone,
                                            std::shared_ptr<host::Host> h) {
  auto c =
      co_await phone.connect(h->endpoint.loopback_address(), h->endpoint.public_key(), REMOTE_ALPN);
  need(c, "connect");
  auto control = co_await c->open_bi();
  need(control, "control stream");
  const double rate = co_await kestrun_bench::ping_requests_per_second(*control, kRequests);
  c->close(0, "");
  co_return rate;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("kestrun-bench-road-" + std::to_string(getpid()));
  fs::create_directories(dir);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  auto run = [&](auto work) { return asio::co_spawn(io, std::move(work), asio::use_future).get(); };
  int status = 0;
  try {
    auto phone_key = endpoint::SecretKey::generate();
    auto phone = endpoint::build_endpoint(io.get_executor(), {}, {}, phone_key);
    need(phone, "phone endpoint");
    // The phone's key is generated first and listed here before either host starts on this
    // directory, so both runs use the same registered device.
    need(devices::save_devices(
             dir, {devices::Device{key_hex(phone_key.public_key()), "bench", 0, std::nullopt}}),
         "devices.json");

    auto floor_host =
        run(host::start(io.get_executor(), dir, "bench", formats::RelaySetting{}, std::nullopt));
    need(floor_host, "host start");
    // Only the event receiver moves into the loop; the host itself stays in floor_host for the
    // measurement and the shutdown.
    auto app = async::spawn(io.get_executor(), answer_at_once(std::move(floor_host->events)));
    const double floor = run(requests_per_second(*phone, floor_host->host));
    run(host::shutdown(floor_host->host));
    floor_host->host.reset();
    app.abort();

    // Declared before the interface, which keeps a reference to it, so it is destroyed after it.
    kestrun::remote::Remote remote;
    auto interface = std::make_shared<Interface>(remote);
    auto road_host =
        run(host::start(io.get_executor(), dir, "bench", formats::RelaySetting{}, std::nullopt));
    need(road_host, "host start");
    auto loop =
        async::spawn(io.get_executor(),
                     kestrun::remote::event_loop(remote, interface, std::move(road_host->events)));
    const double road = run(requests_per_second(*phone, road_host->host));
    run(host::shutdown(road_host->host));
    road_host->host.reset();
    // Waits for the loop to end instead of aborting it as the floor does, so it has finished with
    // remote and interface before this block destroys them.
    run(loop.join());
    // Closed only now because both measurements dial from this endpoint.
    run(phone->close());

    // At 10000 requests per second on the floor and 7000 on the road, the second line reports 70%,
    // which meets the aim.
    std::printf("requests answered in the host (floor): %.0f/s\n", floor);
    std::printf(
        "requests through the event loop and the interface: %.0f/s = %.0f%% of the floor "
        "(aim >= 60%%)\n",
        road, 100.0 * road / floor);
  } catch (const Fail&) {
    status = 1;
  }
  // Reached after a failed step too, so the threads can leave run() and be joined before the
  // directory is removed.
  guard.reset();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return status;
}
