// The quick tunnel's pieces on their own: reading its output, the address
// check against a loopback HTTPS server, ending a leftover run, the death
// guard of its child, and the tunnel state the interface sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell/bridge/bridge.hpp"
#include "src/remote/event_loop.hpp"
#include "src/remote/state.hpp"
#include "src/remote/tunnel.hpp"
#include "src/remote/tunnel_states.hpp"
#include "unit/support/https_server.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::remote::tunnel {
namespace {

using namespace std::chrono_literals;
using remote::TunnelEvent;

// ---- Output ----------------------------------------------------------------------

TEST(TunnelOutput, FindsThePublicAddress) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  // The domain is a parameter, so a match depends on it: exactly one label directly below the
  // domain, over https.
  const std::string d = "trycloudflare.com";
  for (const Case& c : {
           // Only the address itself is returned, without the padding or the bar after it. The
           // rows below show what blocks a match: a slash after the domain, an underscore in the
           // label, an empty label, two labels. A line whose first address is on another host
           // gives nothing, even when a fitting address follows.
           Case{"INF |  https://a-b-c.trycloudflare.com  |", "https://a-b-c.trycloudflare.com"},
           Case{"x https://a-b-c.trycloudflare.com/ more", std::nullopt},
           Case{"INF https://a_b.trycloudflare.com", std::nullopt},
           Case{"INF https://.trycloudflare.com", std::nullopt},
           Case{"INF https://api.example.com then https://a.trycloudflare.com", std::nullopt},
           Case{"INF https://a.b.trycloudflare.com", std::nullopt},
           Case{"INF https://a-b.other.com", std::nullopt},
           Case{"INF http://a-b.trycloudflare.com", std::nullopt},
           Case{"no address here", std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(find_public_url(c.line, d), c.url);
  }
}

// What is kept is the text after the level word, trimmed at both ends. A line with the word
// "Error" but no level word is kept whole, and an INF line gives nothing.
TEST(TunnelOutput, KeepsTheTextOfNotableLines) {
  struct Case {
    std::string line;
    std::optional<std::string> kept;
  };
  for (const Case& c : {
           // The level word must stand alone, so "xERR y" does not count. When a line holds both
           // words, ERR wins over an earlier WRN: "WRN slow edge ERR worse" keeps "worse", not
           // "slow edge ERR worse".
           Case{"2026-12-16T10:00:00Z ERR  failed to dial  ", "failed to dial"},
           Case{"2026-12-16T10:00:00Z WRN slow edge ERR worse", "worse"},
           Case{"2026-12-16T10:00:00Z WRN slow edge", "slow edge"},
           Case{"  Some Error happened ", "Some Error happened"},
           Case{"2026-12-16T10:00:00Z INF all fine", std::nullopt},
           Case{"xERR y", std::nullopt},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(notable_text(c.line), c.kept);
  }
}

TEST(TunnelOutput, VersionExpiredWordsAndBackoffSteps) {
  // One matching line anywhere in the list is enough, and letter case does not matter.
  EXPECT_TRUE(version_expired(std::vector<std::string>{"fine", "this build is OUTDATED"}));
  for (const char* word : {"too old", "No Longer Supported", "unsupported version", "deprecated"}) {
    EXPECT_TRUE(version_expired(std::vector<std::string>{word})) << word;
  }
  // "old" by itself must not match, since only "too old" speaks of the version. An empty list is
  // not expired either.
  EXPECT_FALSE(version_expired(std::vector<std::string>{"connection refused", "old"}));
  EXPECT_FALSE(version_expired(std::vector<std::string>{}));

  std::vector<std::uint64_t> waits;
  // Each value is stored before the next is computed, so the list starts with the first wait. The
  // step doubles up to a ceiling of 60: after 32 comes 60 rather than 64, and 60 follows itself
  // from then on.
  for (std::uint64_t b = 1; waits.size() < 9; b = next_backoff(b)) waits.push_back(b);
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(TunnelOutput, ReaderSendsLinesWithoutEndingsThenEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The byte 0xff can never occur in valid UTF-8. Reading ends at that line, so neither it nor
  // "never" is delivered, while the End message still follows. The blank line, in contrast,
  // arrives as an empty text.
  std::string text = "first\r\nsecond\n\nthird\nbad \xff line\nnever\n";
  // The text is far smaller than a pipe's buffer, so writing all of it before anyone reads cannot
  // block this single thread.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  auto [sender, receiver] = make_command_channel();
  read_output(sender, 7, UniqueFd(fds[0]));
  std::vector<std::string> got;
  WorkerMessage m;
  // A deadline of now means no waiting: the loop takes what is already queued and stops when the
  // queue is empty. This works because read_output has sent everything by the time it returns.
  while (receiver.receive(m, Clock::now()) == CommandReceiver::Status::Message) {
    EXPECT_EQ(m.generation, 7u);
    got.push_back(m.kind == WorkerMessage::Kind::End ? "<end>" : m.text);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "", "third", "<end>"}));

  // Without a descriptor there are no lines, but End is still sent under the caller's generation,
  // so a receiver waiting for it is not left hanging.
  read_output(sender, 8, UniqueFd());
  ASSERT_EQ(receiver.receive(m, Clock::now()), CommandReceiver::Status::Message);
  EXPECT_EQ(m.kind, WorkerMessage::Kind::End);
  EXPECT_EQ(m.generation, 8u);
}

// ---- Address check ----------------------------------------------------------------

class TunnelCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the developer's environment would catch these requests before they reach the
    // loopback server.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(v);
    // One server plays both parts: paths under /dns-query get the resolver's reply, and any other
    // path gets the status meant for the self test. The lock is needed because the tests change
    // both replies while the server is running.
    server_ = std::make_unique<kestrun_test::HttpsServer>(
        tmp_ / "ca.pem", std::vector<std::string>{"dns.test", "a-b-c.tunnel.test"},
        [this](const kestrun_test::HttpRequest& r) {
          std::lock_guard lock(mu_);
          if (r.target.starts_with("/dns-query")) return dns_;
          return kestrun_test::http_reply(ping_);
        });
    setup::DownloadSettings s = setup::DownloadSettings::builtin();
    // Certificate checks stay on, so the server's certificate has to verify against this CA file.
    s.ca_file = (tmp_ / "ca.pem").string();
    port_ = std::to_string(server_->port());
    for (const char* h : {"dns.test", "a-b-c.tunnel.test"}) {
      // Each entry has the form host:port:address and pins a test name to loopback for that port
      // only, so no real name lookup is needed.
      s.resolve.push_back(std::string(h) + ":" + port_ + ":127.0.0.1");
    }
    settings_ = std::make_unique<setup::ScopedDownloadSettings>(s);
  }

  kestrun_test::TempDir tmp_;
  kestrun_test::ScopedEnv env_;
  std::unique_ptr<kestrun_test::HttpsServer> server_;
  std::unique_ptr<setup::ScopedDownloadSettings> settings_;
  std::string port_;
  std::mutex mu_;
  kestrun_test::HttpReply dns_;
  int ping_ = 200;
};

TEST_F(TunnelCheckTest, PublicDnsThenSelfTest) {
  using O = AddressCheck::Outcome;
  const std::string published = R"({"Status":0,"Answer":[{"name":"a","type":1,"data":"1.2.3.4"}]})";
  const std::string not_yet = "o nome ainda não existe no DNS público";
  struct Case {
    std::string name;
    kestrun_test::HttpReply dns;
    int ping;
    AddressCheck expected;
    // Whether the check goes on to request /ping after the DNS answer.
    bool pinged;
  };
  // The resolver can hold the check back only with a readable answer: a numeric status of 0 and at
  // least one record let it pass, and other JSON answers mean not yet. An HTTP error or a body
  // that is not JSON is no verdict, so /ping decides. There 404 means the address leads somewhere
  // else, while 502 is worth another try.
  const Case cases[] = {
      {"published, ping 200", kestrun_test::http_reply(200, published), 200, {O::Ok, ""}, true},
      {"empty answer",
       kestrun_test::http_reply(200, R"({"Status":0,"Answer":[]})"),
       200,
       {O::NotYet, not_yet},
       false},
      {"no such name",
       kestrun_test::http_reply(200, R"({"Status":3})"),
       200,
       {O::NotYet, not_yet},
       false},
      {"status as text",
       kestrun_test::http_reply(200, R"({"Status":"0","Answer":[1]})"),
       200,
       {O::NotYet, not_yet},
       false},
      {"resolver error goes on",
       kestrun_test::http_reply(500, "{}"),
       404,
       {O::WrongDestination, "HTTP 404"},
       true},
      {"resolver not JSON goes on",
       kestrun_test::http_reply(200, "<html>"),
       502,
       {O::NotYet, "HTTP 502"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      dns_ = c.dns;
      ping_ = c.ping;
    }
    // The server keeps the requests of all cases, so this count marks where the requests of the
    // current case begin.
    std::size_t before = server_->requests().size();
    // The slashes at the end must be dropped before the path is added; otherwise the self test
    // would ask for something like "////ping" instead of "/ping".
    auto got =
        check_address("https://a-b-c.tunnel.test:" + port_ + "///", "https://dns.test:" + port_);
    EXPECT_EQ(got, c.expected);
    auto requests = server_->requests();
    ASSERT_GT(requests.size(), before);
    const auto& dns = requests[before];
    // The name is taken with its port, and the colon has to be escaped as %3A inside the query.
    EXPECT_EQ(dns.target, "/dns-query?name=a-b-c.tunnel.test%3A" + port_ + "&type=A");
    EXPECT_EQ(dns.user_agent, "kestrun");
    EXPECT_EQ(requests.size() - before, c.pinged ? 2u : 1u);
    if (c.pinged) {
      EXPECT_EQ(requests.back().target, "/ping");
    }
  }
}

TEST_F(TunnelCheckTest, UnreachableResolverLeavesItToTheSelfTest) {
  std::string dead = "https://dns.test:" + std::to_string(kestrun_test::dead_loopback_port());
  auto got = check_address("https://a-b-c.tunnel.test:" + port_, dead);
  // The ping reply keeps its default of 200, so the self test alone is enough for Ok.
  EXPECT_EQ(got, (AddressCheck{AddressCheck::Outcome::Ok, ""}));

  auto unreachable = check_address(
      "https://a-b-c.tunnel.test:" + std::to_string(kestrun_test::dead_loopback_port()), dead);
  // With both ends dead the result is a retry with a reason, and that reason must not be worded as
  // a failed download.
  EXPECT_EQ(unreachable.outcome, AddressCheck::Outcome::NotYet);
  EXPECT_FALSE(unreachable.text.empty());
  EXPECT_FALSE(unreachable.text.starts_with("falha no download")) << unreachable.text;
}

// ---- Leftover runs ----------------------------------------------------------------

struct Signalled {
  std::vector<std::pair<pid_t, int>> calls;
  SignalFunction fn() {
    return [this](pid_t pid, int sig) {
      calls.emplace_back(pid, sig);
      return 0;
    };
  }
};

// These texts must be refused before any signal goes out. To kill, 0 means the caller's own
// process group and -7 means group 7, while 99999999999 does not fit a 32-bit pid. The last entry
// is a live process, ruled out only because it runs a different program. The file is removed in
// every case.
TEST(TunnelLeftover, PidFilesThatNameNoLeftoverSignalNothing) {
  kestrun_test::TempDir tmp;
  fs::path program = tmp / "cloudflared";
  kestrun_test::write_file(program, "#!/bin/sh\n");
  // A live process of another program: our own test binary.
  std::string self = std::to_string(::getpid());
  for (const std::string& text :
       std::vector<std::string>{"1", "0", "-7", "junk", "", "12x", "99999999999", self}) {
    SCOPED_TRACE(text);
    kestrun_test::write_file(tmp / "cloudflared.pid", text);
    Signalled signalled;
    end_leftover(program, tmp / "cloudflared.pid", signalled.fn());
    EXPECT_TRUE(signalled.calls.empty());
    EXPECT_FALSE(fs::exists(tmp / "cloudflared.pid"));
  }
}

TEST(TunnelLeftover, ALeftoverOfTheProgramIsKilledEvenWhenItsFileWasReplaced) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    kestrun_test::TempDir tmp;
    // The kernel reports a running program by its resolved path, so a temporary directory reached
    // through a symlink would not compare equal.
    fs::path dir = fs::canonical(tmp.path());
    fs::path program = dir / "cloudflared";
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    ChildCommand cmd;
    cmd.program = program.string();
    cmd.args = {"1000"};
    cmd.new_process_group = true;
    cmd.parent_death_signal = SIGKILL;  // no stray process when the test dies
    auto child = spawn_child(cmd);
    ASSERT_TRUE(child) << child.error();
    // The plus sign and the newline are deliberate: the number must still be read as this pid.
    kestrun_test::write_file(dir / "cloudflared.pid", "+" + std::to_string(child->pid()) + "\n");
    if (replaced) {
      // Removing first matters, because Linux refuses to write into a file that is being executed.
      // Afterwards /proc shows the process's program as the old path with " (deleted)" appended,
      // so a plain path comparison would miss it.
      fs::remove(program);
      kestrun_test::write_file(program, "new version");
    }
    end_leftover(program, dir / "cloudflared.pid", [](pid_t p, int s) { return ::kill(p, s); });
    // Reaps the child and shows how it ended. Had no signal been sent, this would block until the
    // sleep runs out.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "cloudflared.pid"));
  }
}

// ---- The child's death guard -------------------------------------------------------

// The application is played by a child process that starts the stand-in the
// way the worker does; killing it must take the stand-in along.
TEST(TunnelChild, KillingTheApplicationEndsTheProgram) {
  kestrun_test::TempDir tmp;
  fs::path program = tmp / "cloudflared";
  fs::copy_file(kestrun_test::test_source_dir() + "/tests/fixtures/fake-tunnel", program);
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphan comes back to us
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    ::close(report[0]);
    auto child = spawn_tunnel(tunnel_command(program, tmp / "empty.yml", 1));
    // A failed start is reported as -1, so the parent gets an answer either way.
    pid_t pid = child ? child->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t program_pid = -1;
  ASSERT_EQ(::read(report[0], &program_pid, sizeof program_pid),
            static_cast<ssize_t>(sizeof program_pid));
  ::close(report[0]);
  // Besides catching a failed start, this protects the group kill below: negating 1 would give -1,
  // which addresses every process the user may signal.
  ASSERT_GT(program_pid, 1);
  // SIGKILL cannot be caught, so the application has no chance to stop the program itself; only
  // the guard set up in the child can.
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);

  auto until = std::chrono::steady_clock::now() + 10s;
  pid_t reaped = 0;
  // With WNOHANG, waitpid gives 0 while the program still runs and its pid once it has ended. The
  // time limit turns a broken guard into a failure instead of a hang.
  while ((reaped = ::waitpid(program_pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // Ends the whole process group if the guard did not work, so the failing test leaves nothing
  // running.
  if (reaped == 0) ::kill(-program_pid, SIGKILL);
  ASSERT_EQ(reaped, program_pid) << "the program outlived the application";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TunnelChild, GuardRefusesWhenTheApplicationIsAlreadyGone) {
  // The guard acts on the process that calls it, so it is tried in a fork. The result travels back
  // in the exit code, because a failed expectation in the child would not reach the test runner.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int mine = exec_guard(::getppid());
    // A parent pid that does not match is what a child sees when its parent died before the guard
    // ran and it was handed to another process.
    int other = exec_guard(::getppid() + 1);
    ::_exit(mine == 0 && other == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- Tunnel state --------------------------------------------------------------------

struct RecordingSink final : kestrun::shell::EventSink {
  std::vector<std::string> sent;
  void emit(std::string_view, std::string) override {}
  kestrun::Result<void> emit_to(std::string_view window, std::string_view event,
                                std::string payload) override {
    sent.push_back(std::string(window) + " " + std::string(event) + " " + payload);
    return kestrun::Ok{};
  }
};

TEST(TunnelState, StoringSendsOnlyChanges) {
  remote::Remote remote;
  RecordingSink sink;
  remote::set_tunnel_state(remote, &sink, {"starting"});
  remote::set_tunnel_state(remote, &sink, {"starting"});
  // Differs from the stored state only in the expired flag, which is enough to count as a change.
  remote::set_tunnel_state(remote, &sink, {"starting", std::nullopt, std::nullopt, true});
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[0],
            R"(main remote:tunnel {"state":"starting","host":null,"error":null,"expired":false})");
  EXPECT_EQ(sink.sent[1],
            R"(main remote:tunnel {"state":"starting","host":null,"error":null,"expired":true})");
}

// An event that reaches no window is lost with a warning; the state is
// stored all the same, so storing it again sends nothing.
TEST(TunnelState, AnEventThatReachesNoWindowIsWarnedAbout) {
  struct NoWindow final : kestrun::shell::EventSink {
    int tries = 0;
    void emit(std::string_view, std::string) override {}
    kestrun::Result<void> emit_to(std::string_view window, std::string_view, std::string) override {
      ++tries;
      return kestrun::fail("no window labelled \"" + std::string(window) + "\"");
    }
  } sink;
  kestrun_test::LogCapture logs;
  remote::Remote remote;
  remote::set_tunnel_state(remote, &sink, {"starting"});
  remote::set_tunnel_state(remote, &sink, {"starting"});
  // The second call finds an equal state already stored and does not try again. This is checked
  // before the host event below, which makes an attempt of its own.
  EXPECT_EQ(sink.tries, 1);
  EXPECT_EQ(remote.tunnel_state_copy().state, "starting");
  remote::handle_host_event(remote, sink, host::event::Sessions{});
  EXPECT_EQ(logs.texts("kestrun_lib::remote", log::Level::warn),
            (std::vector<std::string>{
                R"(remote: tunnel state not delivered to the interface: no window labelled "main")",
                R"(remote: event not delivered to the interface: no window labelled "main")"}));
}

TEST(TunnelState, EventsGraceAndReserve) {
  using Clock = remote::TunnelStates::Clock;
  struct Step {
    std::optional<TunnelEvent> event;  // none: the deadline passes
    remote::TunnelState expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    // What the host is told, in order; an empty value means that there is no tunnel.
    std::vector<std::optional<std::string>> host_told;
  };
  const std::string url = "https://a-b-c.trycloudflare.com";
  const std::string host = "a-b-c.trycloudflare.com";
  // In the first case the grace time runs out, the host is told of no tunnel, and later starting
  // or downloading events leave "reserve" in place but clear the error. Only an address brings the
  // tunnel up. The host gets the address in normalized form, with a slash at the end, while the
  // state carries just the host name.
  const std::vector<Case> cases = {
      {"never up: reserve keeps the last error",
       {{TunnelEvent::starting(), {"starting"}},
        {TunnelEvent::retrying("o túnel fechou"), {"starting", {}, "o túnel fechou"}},
        {std::nullopt, {"reserve", {}, "o túnel fechou"}},
        {TunnelEvent::starting(), {"reserve"}},
        {TunnelEvent::downloading(), {"reserve"}},
        {TunnelEvent::up(url + "/"), {"up", host}}},
       {std::nullopt, url + "/"}},
      {"empty error is none",
       {{TunnelEvent::retrying(""), {"starting"}},
        {TunnelEvent::failed("", false, true), {"starting"}}},
       {}},
      {"retry false falls back on the next pass",
       {{TunnelEvent::failed("O túnel não foi baixado: x", false, false),
         {"starting", {}, "O túnel não foi baixado: x"}},
        {std::nullopt, {"reserve", {}, "O túnel não foi baixado: x"}}},
       {std::nullopt}},
      {"up, then a bad address is ignored",
       {{TunnelEvent::up(url), {"up", host}}, {TunnelEvent::up("https://[bad"), {"up", host}}},
       {url + "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote::Remote remote;
    std::vector<std::optional<std::string>> told;
    auto now = Clock::now();
    remote::TunnelStates states(
        remote, nullptr, [&](const std::optional<std::string>& u) { told.push_back(u); }, true,
        now);
    EXPECT_EQ(states.deadline(), now + remote::TunnelStates::kGrace);
    for (const Step& step : c.steps) {
      if (step.event) {
        states.handle(*step.event, now);
      } else {
        // Passing a deadline makes sense only while one is armed, so a case that lost it fails
        // here.
        ASSERT_TRUE(states.deadline());
        states.deadline_passed();
      }
      EXPECT_EQ(remote.tunnel_state_copy(), step.expected)
          << remote::serialize_tunnel_state(remote.tunnel_state_copy()).dump();
    }
    EXPECT_EQ(told, c.host_told);
  }
}

TEST(TunnelState, AFailureDoesNotMoveAnArmedDeadlineAndUpClearsIt) {
  using Clock = remote::TunnelStates::Clock;
  remote::Remote remote;
  auto start = Clock::now();
  remote::TunnelStates states(remote, nullptr, nullptr, true, start);
  states.handle(TunnelEvent::retrying("x"), start + 100s);
  // The grace time is 120 s from the start. The failure at 100 s keeps that deadline instead of
  // pushing it to 220 s, so repeated failures cannot put off the fallback forever.
  EXPECT_EQ(states.deadline(), start + 120s);
  states.handle(TunnelEvent::up("https://a.trycloudflare.com"), start + 101s);
  EXPECT_FALSE(states.deadline());
  states.handle(TunnelEvent::retrying("y"), start + 200s);
  // Coming up cleared the deadline, so this failure arms a new one: 200 s plus 120 s gives 320 s.
  EXPECT_EQ(states.deadline(), start + 320s);

  // With the fourth argument false no grace time is armed, so there is never a fallback to wait
  // for at the start.
  remote::TunnelStates lan(remote, nullptr, nullptr, false, start);
  EXPECT_FALSE(lan.deadline());
}

}  // namespace
}  // namespace kestrun::remote::tunnel
