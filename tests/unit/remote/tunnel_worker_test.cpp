// The quick-tunnel worker against a stand-in program (tests/fixtures/
// fake-tunnel) copied into a private "bin" folder, with shortened waits and an
// injected address check where the network does not matter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/bridge/bridge.hpp"

#include "core/files/digest.hpp"
#include "src/remote/state.hpp"
#include "src/remote/tunnel.hpp"
#include "src/remote/tunnel_states.hpp"
#include "unit/support/https_server.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::remote::tunnel {
namespace {

using remote::TunnelEvent;
using Kind = remote::TunnelEvent::Kind;
using namespace std::chrono_literals;

constexpr const char* kReleaseHost = "releases.kestrun.test";

// Looks at `pred` until it holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
  // `pred` is asked before the clock, so it runs at least once, and a condition that came true
  // during the last sleep still counts. Polling suits what no condition variable announces, such
  // as files the tunnel program writes from another process.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string fake_source() {
  return kestrun_test::read_file(kestrun_test::test_source_dir() + "/tests/fixtures/fake-tunnel");
}

// What the worker reported, and whether it has let go of its callback (it
// does so when it ends).
struct Reports {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<TunnelEvent> events;
  std::vector<std::uint64_t> backoffs;
  bool released = false;

  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = 20s) {
    // The predicate runs with `mu` held and is checked before the first sleep, so a change that
    // came earlier is not missed. It may call count() but not snapshot(), which would lock `mu` a
    // second time. False means the limit passed with the predicate still unmet.
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return pred(); });
  }
  std::vector<TunnelEvent> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  // Takes no lock itself, since the predicates given to wait() call it with `mu` already held.
  std::size_t count(Kind kind) {
    return std::count_if(events.begin(), events.end(),
                         [&](const TunnelEvent& e) { return e.kind == kind; });
  }
};

// Marks the reports released when the worker drops its callback. Made in
// place and never copied: a copy's end would mark them released early.
struct Releaser {
  explicit Releaser(std::shared_ptr<Reports> owner) : reports(std::move(owner)) {}
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  std::shared_ptr<Reports> reports;
  // Runs when the last shared_ptr to this object goes, that is, when the last copy of the callback
  // or hook holding it is destroyed. The flag is set under the lock so that a waiter cannot test
  // it and then miss the wake-up.
  ~Releaser() {
    std::lock_guard lock(reports->mu);
    reports->released = true;
    reports->changed.notify_all();
  }
};

class TunnelWorkerTest : public ::testing::Test {
 protected:
  // Also called by hand from tests that loop over cases. It ties options_ to the reports_ of the
  // moment, so a new Reports must be in place before it runs. It overwrites bin_, pin_ and the
  // options set below, so a case's own changes come after it.
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    source_ = fake_source();
    ASSERT_FALSE(source_.empty());
    pin_.release_base = "https://" + std::string(kReleaseHost) + "/download";
    pin_.version = "1.0";
    pin_.asset = "fake-tunnel";
    // Size and hash are taken from the fixture, so a copy written by install_program() matches its
    // pins and needs no download.
    pin_.size = source_.size();
    pin_.sha256 = sha256_hex(std::string_view(source_));
    pin_.label = "o cloudflared";
    // A copy: a later change to pin_ reaches the worker only if it is assigned here again, as
    // release_from() does before the start.
    options_.pin = pin_;
    options_.settings.domain = "tunnel.test";
    options_.settings.resolver = "https://dns.invalid";
    options_.timing.address_wait = 20s;
    options_.timing.check_window = 150ms;
    options_.timing.check_interval = 10ms;
    options_.timing.stop_look = 5ms;
    options_.timing.backoff_unit = 1ms;
    options_.check = [](const std::string&) { return AddressCheck{AddressCheck::Outcome::Ok, ""}; };
    options_.on_backoff = [r = reports_](std::uint64_t steps) {
      std::lock_guard lock(r->mu);
      r->backoffs.push_back(steps);
      r->changed.notify_all();
    };
  }

  void TearDown() override {
    handle_.reset();
    // Without a started worker no callback would be dropped, and the wait would run its full 20 s.
    // The first pass of a looping test comes here with started_ still false.
    if (started_) {
      EXPECT_TRUE(reports_->wait([&] { return reports_->released; }));
    }
  }

  void install_program() {
    kestrun_test::write_file(bin_ / "cloudflared", source_);
    fs::permissions(bin_ / "cloudflared", fs::perms::owner_all);
  }
  void plan(const std::string& text) { kestrun_test::write_file(bin_ / "plan", text); }

  EventCallback callback() {
    // One Releaser for the callback and its copies: `released` turns true when the last copy is
    // gone, not the first.
    auto releaser = std::make_shared<Releaser>(reports_);
    return [r = reports_, releaser](TunnelEvent e) {
      std::lock_guard lock(r->mu);
      r->events.push_back(std::move(e));
      r->changed.notify_all();
    };
  }

  void start(std::uint16_t port = 4242) {
    auto handle = start_worker(bin_, port, callback(), options_);
    ASSERT_TRUE(handle) << handle.error();
    handle_ = std::make_unique<TunnelHandle>(std::move(*handle));
    started_ = true;
  }

  // The first event of `kind`, waiting for it.
  TunnelEvent first(Kind kind) {
    // A timeout is recorded as a failure but does not end the test; the empty event returned below
    // then goes into the caller's own comparisons. The search starts from the oldest event, so
    // repeated calls give the same one.
    EXPECT_TRUE(reports_->wait([&] { return reports_->count(kind) > 0; })) << "no event";
    for (auto& e : reports_->snapshot()) {
      if (e.kind == kind) return e;
    }
    return {};
  }

  // Downloads that fetch the release from `server` under the release host's
  // name, trusting its authority; the worker's pin points there too.
  setup::DownloadSettings release_from(const kestrun_test::HttpsServer& server) {
    setup::DownloadSettings settings = setup::DownloadSettings::builtin();
    settings.release_asset_hosts = {kReleaseHost};
    settings.ca_file = (tmp_.path() / "ca.pem").string();
    settings.resolve = {std::string(kReleaseHost) + ":" + std::to_string(server.port()) +
                        ":127.0.0.1"};
    pin_.release_base =
        "https://" + std::string(kReleaseHost) + ":" + std::to_string(server.port()) + "/download";
    options_.pin = pin_;
    return settings;
  }

  pid_t run_pid(int run) {
    auto text = kestrun_test::read_file(bin_ / ("pid." + std::to_string(run)));
    return text.empty() ? -1 : std::stoi(text);
  }

  kestrun_test::TempDir tmp_;
  kestrun_test::ScopedEnv env_;
  fs::path bin_;
  std::string source_;
  setup::TunnelProgramPin pin_;
  WorkerOptions options_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::unique_ptr<TunnelHandle> handle_;
  bool started_ = false;
};

TEST_F(TunnelWorkerTest, StartsWithExactArgumentsAndCleanEnvironmentAndComesUp) {
  env_.set("TUNNEL_TOKEN", "secret").set("TUNNEL_ORIGIN_CERT", "/x").set("KESTRUN_KEEP_ME", "yes");
  install_program();
  start(4242);
  EXPECT_EQ(first(Kind::Up).url, "https://a-b-c.tunnel.test");
  auto events = reports_->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Starting);
  EXPECT_EQ(events[1].kind, Kind::Up);

  EXPECT_EQ(kestrun_test::read_file(bin_ / "args"),
            "tunnel\n--no-autoupdate\n--config\n" + (bin_ / "empty.yml").string() +
                "\n--metrics\n127.0.0.1:0\n--url\nhttp://127.0.0.1:4242\n");
  std::string env = kestrun_test::read_file(bin_ / "env");
  EXPECT_NE(env.find("KESTRUN_KEEP_ME=yes\n"), std::string::npos);
  EXPECT_EQ(env.find("TUNNEL_"), std::string::npos) << env;

  // An empty file given by --config keeps the program from loading a configuration of the user's
  // own.
  EXPECT_TRUE(fs::exists(bin_ / "empty.yml"));
  EXPECT_EQ(fs::file_size(bin_ / "empty.yml"), 0u);
  EXPECT_EQ(fs::status(bin_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(bin_ / "cloudflared").permissions() & fs::perms::all, fs::perms::owner_all);
  pid_t pid = run_pid(1);
  ASSERT_GT(pid, 1);
  EXPECT_EQ(kestrun_test::read_file(bin_ / "cloudflared.pid"), std::to_string(pid));

  handle_->stop();
  EXPECT_FALSE(fs::exists(bin_ / "cloudflared.pid"));
  // Signal 0 sends nothing and only tests whether the pid exists. A dead but unreaped child would
  // still exist, so the program must be both ended and reaped by the time stop() returns.
  EXPECT_NE(::kill(pid, 0), 0) << "the program outlived the stop";
}

// Eight failed runs wait 1, 2 ... 60, 60; a run that was up resets the wait.
TEST_F(TunnelWorkerTest, BackoffDoublesUpToSixtyAndStartsAgainAfterAnUpRun) {
  install_program();
  // Runs 1 to 8 fail without an address: the wait doubles through 1, 2, 4, 8, 16 and 32, then 64
  // is capped to 60 and stays there. Run 9 prints an address before it ends, so the wait after it
  // is 1 again; run 10 fails and gives 2.
  plan(R"(if [ "$run" -le 8 ]; then address=no; error="edge refused the connection"; finish=3
elif [ "$run" -eq 9 ]; then finish=4
else address=no; finish=3; fi
)");
  start();
  // `>=` because the worker does not pause after the tenth wait and may add more before the stop;
  // the comparison takes the first ten.
  ASSERT_TRUE(reports_->wait([&] { return reports_->backoffs.size() >= 10; }));
  handle_->stop();
  std::vector<std::uint64_t> first_ten(reports_->backoffs.begin(), reports_->backoffs.begin() + 10);
  EXPECT_EQ(first_ten, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 1, 2}));

  auto events = reports_->snapshot();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], TunnelEvent::starting());
  EXPECT_EQ(events[1], TunnelEvent::retrying("o túnel fechou: edge refused the connection"));
  EXPECT_EQ(reports_->count(Kind::Up), 1u);
}

TEST_F(TunnelWorkerTest, NoAddressInTimeKillsTheRunAndTriesAgain) {
  install_program();
  plan("address=no\n");
  // Long enough for the stand-in to note its pid even on a busy machine.
  options_.timing.address_wait = 2s;
  start();
  auto retry = first(Kind::Retrying);
  // The text says 60 s although the wait here is 2 s: it is fixed wording, not made from
  // address_wait.
  EXPECT_EQ(retry.error, "o túnel não deu um endereço em 60 s");
  pid_t pid = run_pid(1);
  ASSERT_GT(pid, 1);
  // No waiting here: the run must be dead by the time Retrying is reported.
  EXPECT_NE(::kill(pid, 0), 0) << "the silent run was not ended";
  EXPECT_TRUE(reports_->wait([&] { return reports_->count(Kind::Starting) >= 2; }));
}

// "outdated" counts only in a notable line; then the supervisor falls back.
TEST_F(TunnelWorkerTest, OutdatedInANotableLineReportsExpired) {
  struct Case {
    std::string plan;
    bool expired;
  };
  // The first line is notable and says `Outdated` with a capital, so the match ignores case. The
  // second holds the word in an INF line, which must not count.
  for (const Case& c : {
           Case{"address=no; error='this version is Outdated, update it'; finish=1\n", true},
           Case{"address=no; warn=''; extra='INF version outdated'; finish=1\n", false},
       }) {
    SCOPED_TRACE(c.plan);
    // The order matters: TearDown waits for the previous worker on the old Reports, then a new one
    // is put in place, then SetUp ties the options to it.
    TearDown();
    reports_ = std::make_shared<Reports>();
    SetUp();
    install_program();
    plan(c.plan);
    start();
    ASSERT_TRUE(reports_->wait(
        [&] { return reports_->count(Kind::Failed) + reports_->count(Kind::Retrying) > 0; }));
    auto events = reports_->snapshot();
    const TunnelEvent& failure = events.at(1);
    if (c.expired) {
      EXPECT_EQ(failure, TunnelEvent::failed("o túnel fechou: this version is Outdated, update it",
                                             true, true));
      remote::Remote remote;
      auto now = Clock::now();
      remote::TunnelStates states(remote, nullptr, nullptr, true, now);
      states.handle(failure, now);
      // handle() alone does not fall back: the state stays `starting`, with `expired` set and a
      // deadline already due. deadline_passed() makes the change to `reserve`, and both the error
      // and `expired` survive it.
      EXPECT_EQ(remote.tunnel_state_copy().state, "starting");
      EXPECT_TRUE(remote.tunnel_state_copy().expired);
      ASSERT_EQ(states.deadline(), now);
      states.deadline_passed();
      auto state = remote.tunnel_state_copy();
      EXPECT_EQ(state.state, "reserve");
      EXPECT_TRUE(state.expired);
      EXPECT_EQ(state.error, failure.error);
    } else {
      EXPECT_EQ(failure, TunnelEvent::retrying("o túnel fechou"));
    }
    handle_->stop();
  }
}

// The address check decides: 404 fails at once, 502 keeps trying until the
// check window is over. The real check runs against a loopback server.
TEST_F(TunnelWorkerTest, AddressCheckFailuresEndTheRun) {
  // A proxy from the environment would draw the requests away from the loopback server.
  env_.unset("https_proxy").unset("HTTPS_PROXY").unset("all_proxy").unset("ALL_PROXY");
  int status = 0;
  std::mutex status_mu;
  kestrun_test::HttpsServer server(tmp_.path() / "ca.pem", {"dns.test", "a-b-c.tunnel.test"},
                                   [&](const kestrun_test::HttpRequest& r) {
                                     if (r.target.starts_with("/dns-query")) {
                                       return kestrun_test::http_reply(
                                           200, R"({"Status":0,"Answer":[{"data":"127.0.0.1"}]})");
                                     }
                                     std::lock_guard lock(status_mu);
                                     return kestrun_test::http_reply(status);
                                   });
  setup::DownloadSettings settings = setup::DownloadSettings::builtin();
  settings.ca_file = (tmp_.path() / "ca.pem").string();
  std::string port = std::to_string(server.port());
  for (const char* h : {"dns.test", "a-b-c.tunnel.test"}) {
    settings.resolve.push_back(std::string(h) + ":" + port + ":127.0.0.1");
  }
  setup::ScopedDownloadSettings scoped(settings);
  std::string resolver = "https://dns.test:" + port;
  // The stand-in prints the address without the test server's port.
  options_.check = [resolver, port](const std::string& url) {
    return check_address(url + ":" + port, resolver);
  };

  struct Case {
    int status;
    std::string error;
  };
  for (const Case& c : {
           Case{404, "o endereço do túnel não leva a este computador (HTTP 404)"},
           Case{502, "o endereço do túnel não respondeu de fora (HTTP 502)"},
       }) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard lock(status_mu);
      status = c.status;
    }
    TearDown();
    reports_ = std::make_shared<Reports>();
    // Saved first, because SetUp puts the check that accepts everything back into options_.
    auto check = options_.check;
    SetUp();
    // A folder per case, so that pid files and the run count of the 404 case do not carry over to
    // the 502 case. Set after SetUp, which points bin_ back to `bin`.
    bin_ = tmp_.path() / ("bin-" + std::to_string(c.status));
    options_.check = check;
    install_program();
    start();
    EXPECT_EQ(first(Kind::Retrying).error, c.error);
    EXPECT_EQ(reports_->count(Kind::Up), 0u);
    handle_->stop();
  }
}

TEST_F(TunnelWorkerTest, DownloadThatDoesNotMatchItsPinsParksWithoutASecondTry) {
  env_.unset("https_proxy").unset("HTTPS_PROXY").unset("all_proxy").unset("ALL_PROXY");
  kestrun_test::HttpsServer server(tmp_.path() / "ca.pem", {kReleaseHost},
                                   [&](const kestrun_test::HttpRequest&) {
                                     return kestrun_test::http_reply(200, source_ + "# tampered\n");
                                   });
  setup::ScopedDownloadSettings scoped(release_from(server));

  start();
  auto failed = first(Kind::Failed);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("O túnel não foi baixado: o cloudflared")) << *failed.error;
  EXPECT_FALSE(failed.retry);
  EXPECT_FALSE(failed.expired);
  EXPECT_EQ(reports_->snapshot().front(), TunnelEvent::downloading());

  // Parked: it ends only when stopped, and never asked again.
  handle_->stop();
  ASSERT_TRUE(reports_->wait([&] { return reports_->released; }));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(reports_->count(Kind::Starting), 0u);
  EXPECT_FALSE(fs::exists(bin_ / "cloudflared"));

  // What the supervisor makes of it: "starting", then "reserve" at once.
  remote::Remote remote;
  auto now = Clock::now();
  remote::TunnelStates states(remote, nullptr, nullptr, true, now);
  states.handle(failed, now);
  EXPECT_EQ(states.deadline(), now);
  states.deadline_passed();
  EXPECT_EQ(remote.tunnel_state_copy().state, "reserve");
  EXPECT_EQ(remote.tunnel_state_copy().error, failed.error);
}

// A program changed between its preparation and its start is deleted, and
// fetched again for the next attempt.
TEST_F(TunnelWorkerTest, ProgramChangedOnDiskIsDeletedAndFetchedAgain) {
  env_.unset("https_proxy").unset("HTTPS_PROXY").unset("all_proxy").unset("ALL_PROXY");
  kestrun_test::HttpsServer server(
      tmp_.path() / "ca.pem", {kReleaseHost},
      [&](const kestrun_test::HttpRequest&) { return kestrun_test::http_reply(200, source_); });
  setup::ScopedDownloadSettings scoped(release_from(server));
  install_program();
  auto prepared = std::make_shared<std::atomic<int>>(0);
  fs::path program = bin_ / "cloudflared";
  options_.after_prepare = [prepared, program] {
    // Spoils the first preparation only; a change on every attempt would never let the program
    // come up.
    if (++*prepared == 1) {
      std::ofstream(program, std::ios::app) << "# changed\n";
    }
  };
  start();
  EXPECT_EQ(first(Kind::Retrying).error,
            "o programa do túnel mudou no disco e foi apagado; será baixado de novo");
  EXPECT_EQ(first(Kind::Up).url, "https://a-b-c.tunnel.test");
  // The expected order is Retrying, Downloading, Starting, Up. The change is found before Starting
  // is reported, so the spoiled copy is never announced.
  auto events = reports_->snapshot();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], TunnelEvent::downloading());
  EXPECT_EQ(events[2], TunnelEvent::starting());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(kestrun_test::read_file(program), source_);
}

// Lines still queued from an earlier run never count for the current one.
TEST_F(TunnelWorkerTest, LinesOfAnOlderRunAreIgnored) {
  install_program();
  plan("label=new-run\n");
  auto [worker, handle] = prepare_worker(bin_, 4242, callback(), options_);
  // The last field is the run number, and 0 belongs to no run this worker will start. Taken for
  // the current run, this address would be reported as Up before the real one.
  worker->sender.send({WorkerMessage::Kind::Line, "INF |  https://old-run.tunnel.test  |", 0});
  worker->sender.send({WorkerMessage::Kind::Line, "2026-12-16 ERR old failure", 0});
  worker->sender.send({WorkerMessage::Kind::End, "", 0});
  std::thread thread([w = std::move(worker)]() mutable { run_worker(*w); });
  started_ = true;
  auto up = first(Kind::Up);
  EXPECT_EQ(up.url, "https://new-run.tunnel.test");
  auto events = reports_->snapshot();
  EXPECT_EQ(events.size(), 2u);  // Starting, Up: no failure from the old End
  // Stop before join: nothing in the plan ends the run, so join alone would wait on a tunnel that
  // stays up.
  handle.stop();
  thread.join();
}

// A stop that comes while the program is being prepared starts nothing more.
TEST_F(TunnelWorkerTest, AStopWhileThePreparationRunsStartsNoProgram) {
  install_program();
  plan("label=never\n");
  // The hook must be in the options before prepare_worker() returns the handle, so it goes through
  // a pointer, which is filled in before the thread starts.
  TunnelHandle* to_stop = nullptr;
  // Called on the worker's own thread, so stop() must return without waiting for the worker to
  // end.
  options_.after_prepare = [&to_stop] { to_stop->stop(); };
  auto [worker, handle] = prepare_worker(bin_, 4242, callback(), options_);
  to_stop = &handle;
  std::thread thread([w = std::move(worker)]() mutable { run_worker(*w); });
  started_ = true;
  thread.join();
  EXPECT_EQ(reports_->count(Kind::Starting), 0u);
  EXPECT_EQ(run_pid(1), -1) << "the program ran after the stop";
}

// A stop that comes after the program's check (here: while "starting" is
// reported, before the settings file is written) still starts nothing.
TEST_F(TunnelWorkerTest, AStopAfterTheProgramsCheckStartsNoProgram) {
  install_program();
  plan("label=never\n");
  auto spawns = std::make_shared<std::atomic<int>>(0);
  // Counts and then really spawns. A program killed before it wrote its pid file would look like
  // none at all, so the count is the stronger evidence.
  options_.spawn = [spawns](const ChildCommand& command) {
    ++*spawns;
    return spawn_tunnel(command);
  };
  TunnelHandle* to_stop = nullptr;
  EventCallback record = callback();
  auto [worker, handle] = prepare_worker(
      bin_, 4242,
      [record, &to_stop](TunnelEvent e) {
        const bool starting = e.kind == Kind::Starting;
        record(std::move(e));
        if (starting) to_stop->stop();
      },
      options_);
  to_stop = &handle;
  std::thread thread([w = std::move(worker)]() mutable { run_worker(*w); });
  started_ = true;
  thread.join();
  EXPECT_EQ(reports_->count(Kind::Starting), 1u);
  EXPECT_EQ(spawns->load(), 0) << "the program was started after the stop";
  EXPECT_EQ(run_pid(1), -1);
}

// A worker that replaces another begins once the other has ended: the pid
// file, the program and its download are never shared, and the one that ends
// leaves the new run's pid file in place.
TEST_F(TunnelWorkerTest, AReplacingWorkerBeginsOnceTheOldOneHasEnded) {
  // tunnel::start() takes no folder; with the configuration folder set to that of tmp_, its files
  // land in `bin`, the folder bin_ names.
  env_.set("KESTRUN_CONFIG_DIR", tmp_.path().string());
  install_program();
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    bool first_checking = false, go = false, first_ended = false;
    // Empty until the second worker has prepared its program; then it holds whether the first had
    // ended by that moment, and later preparations leave it alone.
    std::optional<bool> first_ended_when_second_prepared;
    void set(bool Shared::*flag) {
      std::lock_guard lock(mu);
      this->*flag = true;
      changed.notify_all();
    }
  };
  auto shared = std::make_shared<Shared>();
  // Marks the first worker's end: its options go with it.
  struct EndMark {
    explicit EndMark(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    EndMark(const EndMark&) = delete;
    EndMark& operator=(const EndMark&) = delete;
    ~EndMark() { shared->set(&Shared::first_ended); }
    std::shared_ptr<Shared> shared;
  };
  auto releaser = std::make_shared<Releaser>(reports_);
  WorkerOptions first = options_;
  // The body is empty; the hook exists to carry the two marks, which go when the worker's options
  // are destroyed.
  first.after_prepare = [releaser, mark = std::make_shared<EndMark>(shared)] {};
  // The first run's address check holds until the second worker has either
  // begun to wait or gone on without waiting.
  first.check = [shared](const std::string&) {
    shared->set(&Shared::first_checking);
    std::unique_lock lock(shared->mu);
    shared->changed.wait(lock, [&] { return shared->go; });
    return AddressCheck{AddressCheck::Outcome::Ok, ""};
  };
  WorkerOptions second = options_;
  second.waiting_for_previous = [shared] { shared->set(&Shared::go); };
  second.after_prepare = [shared, releaser] {
    {
      // The lock has its own block because set() below takes the same mutex. Raising `go` here too
      // keeps the first worker from hanging in its check if the second did not wait, so the test
      // fails instead of blocking.
      std::lock_guard lock(shared->mu);
      if (!shared->first_ended_when_second_prepared)
        shared->first_ended_when_second_prepared = shared->first_ended;
    }
    shared->set(&Shared::go);
  };
  releaser.reset();
  started_ = true;
  remote::Remote remote;
  // Moved, not copied: a copy left in the test would hold the EndMark, and first_ended would stay
  // false.
  ASSERT_TRUE(tunnel::start(remote, nullptr, 4242, std::move(first)));
  {
    std::unique_lock lock(shared->mu);
    // The second start must come while the first worker is inside its check; otherwise there might
    // be nothing to wait for.
    ASSERT_TRUE(shared->changed.wait_for(lock, 20s, [&] { return shared->first_checking; }));
  }
  ASSERT_TRUE(tunnel::start(remote, nullptr, 4242, std::move(second)));
  pid_t second_pid = -1;
  ASSERT_TRUE(eventually([&] {
    second_pid = run_pid(2);
    return second_pid > 1 &&
           kestrun_test::read_file(bin_ / "cloudflared.pid") == std::to_string(second_pid);
  }));
  {
    std::lock_guard lock(shared->mu);
    EXPECT_TRUE(shared->first_ended);
    EXPECT_EQ(shared->first_ended_when_second_prepared, std::optional<bool>(true))
        << "the second worker went on while the first one still ran";
  }
  // Read again now that the first worker is known to have ended: its clean-up must not have
  // removed the new run's file.
  EXPECT_EQ(kestrun_test::read_file(bin_ / "cloudflared.pid"), std::to_string(second_pid));
  EXPECT_EQ(::kill(second_pid, 0), 0);
  remote::stop_tunnel(remote);
  EXPECT_NE(::kill(second_pid, 0), 0);
}

TEST_F(TunnelWorkerTest, StartStoresStartingAndReplacesTheRunningTunnel) {
  env_.set("KESTRUN_CONFIG_DIR", tmp_.path().string());
  install_program();
  struct Recorder final : kestrun::shell::EventSink {
    std::vector<std::string> seen;
    void emit(std::string_view, std::string) override {}
    kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                  std::string payload) override {
      seen.push_back(std::string(window) + " " + std::string(event) + " " + payload);
      return kestrun::Ok{};
    }
  } sink;
  // Both workers hold this hook; it goes when the last of them has ended,
  // which TearDown waits for: no worker of this test outlives it.
  WorkerOptions options = options_;
  options.after_prepare = [releaser = std::make_shared<Releaser>(reports_)] {};
  started_ = true;
  remote::Remote remote;
  auto first_queue = tunnel::start(remote, &sink, 4242, options);
  ASSERT_TRUE(first_queue) << first_queue.error();
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0],
            R"(main remote:tunnel {"state":"starting","host":null,"error":null,"expired":false})");
  // The first worker's run is ended by the second start.
  pid_t first_pid = -1;
  ASSERT_TRUE(eventually([&] {
    first_pid = run_pid(1);
    return first_pid > 1 && fs::exists(bin_ / "cloudflared.pid");
  }));
  auto second_queue = tunnel::start(remote, &sink, 4242, std::move(options));
  ASSERT_TRUE(second_queue);
  EXPECT_EQ(sink.seen.size(), 1u) << "an unchanged state is not sent again";
  // Checked without waiting, so the second start must have ended the first program before
  // returning.
  EXPECT_NE(::kill(first_pid, 0), 0);
  remote::stop_tunnel(remote);
  EXPECT_EQ(remote.tunnel, nullptr);
  EXPECT_FALSE(fs::exists(bin_ / "cloudflared.pid"));
}

}  // namespace
}  // namespace kestrun::remote::tunnel
