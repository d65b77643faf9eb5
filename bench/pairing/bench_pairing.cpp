// Medians of a few rounds, all in the same run:
//   floor: one derive_pairing_keys (the Argon2id step both sides pay);
//   begin: remote_pair_begin from the call to its answer (QR code included);
//   paired: remote_pair_begin, then a phone on loopback that derives the keys
//           from the code, pairs through the relay server's local-network
//           listener and is allowed at once, until "remote:pairing-ended".
// Aims: begin <= 1.3x the floor; begin to "paired" <= 2.5x the floor.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/measure.hpp"
#include "core/runtime/runtime.hpp"
#include "peer/devices/allow.hpp"
#include "peer/endpoint/channel_binding.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/constants.hpp"
#include "peer/formats/proto.hpp"
#include "peer/formats/settings.hpp"
#include "peer/host/host.hpp"
#include "peer/pairing/pairing.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/pairing_commands.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
namespace devices = kestrun::devices;
namespace endpoint = kestrun::endpoint;
namespace pairing = kestrun::pairing;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace remote = kestrun::remote;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;

using kestrun_bench::Fail;
using kestrun_bench::median;
using kestrun_bench::need;

// Allows every pairing at once and reports each pairing's end.
class InstantUser final : public kestrun::shell::EventSink {
 public:
  explicit InstantUser(remote::Remote& remote) : remote_(remote) {}
  void emit(std::string_view, std::string) override {}
  kestrun::Result<void> emit_to(std::string_view, std::string_view event,
                                std::string payload) override {
    if (event == "remote:pair-confirm") {
      auto id = nlohmann::json::parse(payload)["id"].get<std::uint64_t>();
      remote::remote_pair_answer(remote_, id, true);
    } else if (event == "remote:pairing-ended") {
      std::lock_guard lock(mu_);
      outcomes_.push_back(nlohmann::json::parse(payload)["outcome"].get<std::string>());
      if (outcomes_.back() == "paired") last_paired_ = Clock::now();
      cv_.notify_all();
    }
    return kestrun::Ok{};
  }
  // When the last "paired" arrived (the phone's own close is not counted).
  Clock::time_point last_paired() {
    std::lock_guard lock(mu_);
    return last_paired_;
  }
  // Waits until `count` pairings ended "paired".
  bool wait_paired(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<std::size_t>(std::count(outcomes_.begin(), outcomes_.end(), "paired")) >=
             count;
    });
  }

 private:
  remote::Remote& remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> outcomes_;
  Clock::time_point last_paired_;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class A>
auto run(A work) {
  return asio::co_spawn(kestrun::runtime::Runtime::get().executor(), std::move(work),
                        asio::use_future)
      .get();
}

// The phone's half: keys from the code, the pairing connection through the
// relay with the pairing token, the proof, the answer, the close.
asio::awaitable<bool> phone_pairs(std::string code, std::string relay_url, std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto keys = pairing::derive_pairing_keys(code);
  const Key pairing_key = endpoint::SecretKey(keys.secret).public_key();
  endpoint::SecretKey own = endpoint::SecretKey::generate();
  formats::RelaySetting setting;
  setting.value = formats::RelaySetting::Relays{{relay_url}, token};
  auto endpoint = endpoint::build_endpoint(ex, setting, {}, own);
  if (!endpoint) co_return false;
  bool ok = false;
  auto c = co_await endpoint->connect_relay(relay_url, pairing_key, PAIR_ALPN);
  if (c) {
    auto binding = endpoint::channel_binding(*c);
    auto stream = co_await c->open_bi();
    if (binding && stream) {
      auto proof = pairing::compute_proof(keys.proof_key, *binding, own.public_key());
      nlohmann::json params = {{"proof", to_hex(proof)}, {"name", "bench"}};
      formats::Frame request = formats::Req{1, "pair", params};
      if (co_await formats::write_frame(stream->send, request)) {
        auto answer = co_await formats::read_frame(stream->recv);
        ok = answer && *answer && std::get<formats::Res>(**answer).ok;
      }
    }
    c->close(0, "");
  }
  co_await endpoint->close();
  co_return ok;
}

}  // namespace

int main() {
  fs::path home = fs::temp_directory_path() / ("kestrun-bench-pairing-" + std::to_string(getpid()));
  fs::create_directories(home / "remote");
  ::setenv("KESTRUN_CONFIG_DIR", home.c_str(), 1);
  int status = 0;
  try {
    need(formats::write_mode_file(formats::mode_path(home / "remote"), 0, formats::Mode::Lan),
         "mode.json");
    remote::Remote r;
    r.options->hostname_file = home / "hostname";
    r.options->find_lan_ip = [](std::uint16_t port) {
      return std::optional(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), port));
    };
    auto user = std::make_shared<InstantUser>(r);

    std::vector<double> floor, begin, paired;
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto keys = pairing::derive_pairing_keys(pairing::random_code());
      floor.push_back(seconds_since(start));
    }
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto reply = run(remote::remote_pair_begin(r, user));
      begin.push_back(seconds_since(start));
      need(reply, "remote_pair_begin");
    }
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      auto reply = run(remote::remote_pair_begin(r, user));
      need(reply, "remote_pair_begin");
      // The URI's parts, as a phone reads them from the QR code.
      std::string code = (*reply)["display"];
      std::erase(code, '-');
      auto h = r.host->host;
      const std::string relay_url = *h->net->lan_relay;
      const std::string token = h->net->allow->read([](const devices::Allow::State& s) {
        return s.pairing ? s.pairing->token : std::string();
      });
      need(run(phone_pairs(code, relay_url, token)), "the phone's pairing");
      need(user->wait_paired(static_cast<std::size_t>(i) + 1), "the outcome \"paired\"");
      paired.push_back(std::chrono::duration<double>(user->last_paired() - start).count());
    }
    (void)run(remote::remote_enable(r, user, false));

    const double f = median(floor), b = median(begin), p = median(paired);
    std::printf("derive_pairing_keys (floor): %.1f ms\n", f * 1000);
    std::printf("remote_pair_begin: %.1f ms = %.2fx the floor (aim <= 1.3x)\n", b * 1000, b / f);
    std::printf(
        "begin to \"paired\" with an instant allow: %.1f ms = %.2fx the floor (aim <= 2.5x)\n",
        p * 1000, p / f);
  } catch (const Fail&) {
    status = 1;
  }
  fs::remove_all(home);
  return status;
}
