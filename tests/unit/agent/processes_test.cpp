// Agent processes against the stand-in agent program: launch, relay, write,
// stop, and the one-shot runs.
#include "src/agent/processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "src/commands/dispatcher.hpp"
#include "unit/commands/harness.hpp"
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

namespace agent = kestrun::agent;
using json = nlohmann::json;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;

namespace {

// Collects the messages of one channel.
class Collector final : public kestrun::shell::ChannelSink {
 public:
  // Runs under the same lock as wait() and snapshot(), so a message is seen whole or not at all.
  // Each delivery wakes the waiting test, which then runs its predicate again.
  bool deliver(uint64_t, uint64_t, std::string message_json) override {
    std::lock_guard lock(mu_);
    // Parsed with the throwing form: a message that is not JSON throws out of deliver() and is
    // never stored.
    messages_.push_back(json::parse(message_json));
    cv_.notify_all();
    return true;
  }

  // Waits until `pred` holds over the messages so far; false on time-out.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
    // The predicate runs with mu_ held, so it must look only at the vector it is given. Calling
    // snapshot() or another wait from inside it would lock the same non-recursive mutex twice.
    std::unique_lock lock(mu_);
    // The predicate is tested once before any sleeping, so messages that arrived before the call
    // count as well.
    return cv_.wait_for(lock, limit, [&] { return pred(messages_); });
  }
  // True once any exit message is in the history. With two agents on one collector the first exit
  // is enough, so such a test has to count the exits itself.
  bool wait_exit() {
    return wait([](const std::vector<json>& m) {
      for (auto& e : m)
        if (e["type"] == "exit") return true;
      return false;
    });
  }
  // The first stdout frame (joined from its parts) whose JSON `type` is `type`.
  std::optional<json> wait_frame(const std::string& type, const std::string& id = "") {
    // Filled from inside the predicate through the reference capture; a time-out leaves it empty,
    // and that is what the caller gets.
    std::optional<json> found;
    wait([&](const std::vector<json>& m) {
      // The search starts at the oldest message each time, so it returns the earliest match ever
      // received, not the next one. To wait for a later frame of the same type, pass an id not
      // used before, or count turns with wait_settled().
      for (auto& e : m) {
        if (e["type"] != "stdout") continue;
        // The two extra arguments turn off exceptions: a line that is not JSON becomes a discarded
        // value. is_object() is then false for it and has to be tested first, because value()
        // throws on anything but an object.
        auto f = json::parse(e["line"].get<std::string>(), nullptr, false);
        if (f.is_object() && f.value("type", "") == type &&
            (id.empty() || f.value("id", "") == id)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits until exactly `count` turns have settled.
  bool wait_settled(std::size_t count) {
    // `count` is the total since the collector was created, not since the last call: after a
    // second prompt on the same collector, pass 2. The test is on the raw start of the line, so
    // `type` must be the first key of the frame.
    return wait([count](const std::vector<json>& m) {
      std::size_t settled = 0;
      for (auto& e : m)
        settled += e["type"] == "stdout" &&
                   e["line"].get<std::string>().starts_with(R"({"type":"session_settled")");
      // Equality, not "at least": if a third turn settles before a wait for 2 looks, that wait
      // times out.
      return settled == count;
    });
  }
  // Returns a copy, so a test can loop over it without the lock while more messages are being
  // delivered.
  std::vector<json> snapshot() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // `self` must be the shared_ptr that owns this very collector, as in `events->channel(events)`.
  // It is moved into the Channel, which gives the Channel a share in the collector's lifetime.
  kestrun::shell::Channel channel(std::shared_ptr<Collector> self) {
    return kestrun::shell::Channel(1, 0, std::move(self));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Messages are only ever appended, so an index found in one snapshot means the
  // same message in a later one.
  std::vector<json> messages_;
};

// Writes `request` to the agent `proc` and waits on `replies` for the response
// carrying its id; nullopt when the write fails or no response comes.
std::optional<json> request_reply(agent::Registry& registry, const std::string& proc,
                                  Collector& replies, const json& request) {
  // A successful write says only that the line was handed over. Whether the agent accepted the
  // request is in the `success` field of its response.
  auto written = agent::brel_write(registry, proc, request.dump());
  if (!written) {
    ADD_FAILURE() << "writing to " << proc << ": " << written.error().message;
    return std::nullopt;
  }
  // The request needs a string `id`, otherwise at() or get() throws. The id must also be new on
  // this collector, because wait_frame() would return the older response with the same id. A
  // time-out gives nullopt without recording a failure, so the caller has to check.
  return replies.wait_frame("response", request.at("id").get<std::string>());
}

// One test's world: the stand-in found through KESTRUN_BREL_PATH, the home
// dot-directory in a temporary folder, a working folder with one file.
struct World {
  // Members are destroyed in reverse order, so the registry goes first, then the environment is
  // put back, and the folder outlasts both. Keep `tmp` as the first member.
  TempDir tmp;
  ScopedEnv env;
  agent::Registry registry;
  // Shared by every agent started through spawn(), so the messages of two such agents are mixed
  // here. Use spawn_apart() when they must be told apart.
  std::shared_ptr<Collector> events = std::make_shared<Collector>();
  std::string cwd;

  World() {
    // With SIGPIPE ignored, writing to a pipe that nobody reads fails with EPIPE instead of ending
    // the whole test program. The tests that expect "Broken pipe (os error 32)" depend on it.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, nullptr);  // as the application does at start
    // The config folder is under `tmp`, and the tests expect the agent's files in its `agent`
    // subfolder. KESTRUN_AGENT_DIR is removed so that a value from the developer's shell cannot
    // change that.
    env.set("KESTRUN_BREL_PATH", kestrun_test::brel_standin_path())
        .set("KESTRUN_CONFIG_DIR", (tmp / "config").string())
        .unset("KESTRUN_AGENT_DIR");
    for (const char* v :
         {"BREL_STANDIN_FLOOD", "BREL_STANDIN_LONG_LINE", "BREL_STANDIN_LONG_LINE_CHAR",
          "BREL_STANDIN_IGNORE_EOF", "BREL_STANDIN_GRANDCHILD", "BREL_STANDIN_EXIT_CODE",
          "BREL_STANDIN_STDERR_LINES", "BREL_STANDIN_VERSION", "BREL_STANDIN_STDERR_TEXT",
          "BREL_STANDIN_SLEEP_MS"}) {
      env.unset(v);
    }
    cwd = (tmp / "project").string();
    kestrun_test::write_file(tmp / "project" / "readme.txt", "conteúdo\n");
  }

  // Starts an agent without a session to resume and with its messages going to `events`. It
  // returns as soon as brel_spawn() does, so the ready frame may not have arrived yet.
  kestrun::CmdResult<json> spawn(const std::string& id,
                                 std::optional<std::vector<std::string>> extra = {},
                                 std::optional<std::string> area = {},
                                 std::optional<std::string> dir = {}) {
    return agent::brel_spawn(registry, id, dir.value_or(cwd), std::nullopt, extra, area,
                             std::nullopt, events->channel(events));
  }

  // Spawns `id` and waits for its ready frame: its pid, or 0 when either fails.
  pid_t spawn_ready(const std::string& id) {
    auto spawned = spawn(id);
    if (!spawned) {
      ADD_FAILURE() << "spawning " << id << ": " << spawned.error().message;
      return 0;
    }
    // Looks through the whole history of `events`, so the ready frame of an earlier agent in the
    // same World would satisfy it too. A second agent belongs in spawn_apart().
    if (!events->wait_frame("ready")) {
      ADD_FAILURE() << id << " sent no ready frame";
      return 0;
    }
    // 0 can serve as the failure value because a launched process never has pid 0; callers check
    // with ASSERT_GT(..., 0).
    return (*spawned)["pid"].get<pid_t>();
  }

  std::optional<json> request(const std::string& proc, const json& req) {
    return request_reply(registry, proc, *events, req);
  }

  // Starts `proc` in `dir` (resuming `session` when given) with its messages
  // kept apart from `events`, and waits for its ready frame; null when either
  // fails.
  std::shared_ptr<Collector> spawn_apart(const std::string& proc, const std::string& dir,
                                         std::optional<std::string> session = std::nullopt) {
    // A fresh collector starts with an empty history, so the ready frame, response ids and settled
    // count of another agent cannot match the waits made on this one.
    auto own = std::make_shared<Collector>();
    auto r = agent::brel_spawn(registry, proc, dir, session, std::nullopt, std::nullopt,
                               std::nullopt, own->channel(own));
    if (!r) {
      ADD_FAILURE() << "spawning " << proc << ": " << r.error().message;
      return nullptr;
    }
    if (!own->wait_frame("ready")) {
      ADD_FAILURE() << proc << " sent no ready frame";
      return nullptr;
    }
    return own;
  }

  // Runs `proc` for one turn on "olá", after `first` requests are answered,
  // then stops it: its session file, or "" when a step fails.
  std::string one_turn_session(const std::string& proc, const std::vector<json>& first = {}) {
    if (spawn_ready(proc) == 0) return "";
    // Returns at once and cannot be empty: spawn_ready() has already seen this frame, and messages
    // are never removed from the collector.
    const std::string file = (*events->wait_frame("ready"))["sessionFile"];
    // Each request is answered before the next is sent and before the prompt, so a setting such as
    // the thinking level is in force when the turn starts.
    for (const json& req : first) {
      if (!request(proc, req)) {
        ADD_FAILURE() << "no answer to " << req.dump();
        return "";
      }
    }
    json prompt = {{"id", "p-1"}, {"type", "prompt"}, {"message", "olá"}};
    // wait_frame() would be satisfied by any earlier settled turn, so this helper works once per
    // World.
    if (!agent::brel_write(registry, proc, prompt.dump()) ||
        !events->wait_frame("session_settled")) {
      ADD_FAILURE() << proc << "'s turn did not settle";
      return "";
    }
    // Stopped before the path is returned, so callers read or resume the file after this agent has
    // finished with it.
    agent::brel_kill(registry, proc);
    return file;
  }
};

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for whoever inherited it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file under /proc means that no process has this pid any more.
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The second field is the program name in parentheses and may itself contain spaces or ")", so
  // the last ")" is the reliable mark. In "4711 (sleep) S 1" it is at index 11, and the state
  // letter is two further on, at 13.
  auto close = all.rfind(')');
  // If the process vanishes between opening and reading, the text can be empty. There is then no
  // ")" and the answer is false, so a polling caller simply asks again.
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

// Gives the state letter itself, because some checks must tell a zombie, 'Z', from a pid that has
// been released, '-'. process_gone() treats those two alike. '?' means the entry could not be read
// as expected.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return '-';
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

// Polls every 20 ms for up to 30 seconds, because the file is written by another process at a time
// the test cannot know. Gives 0 on time-out.
pid_t wait_pid_file(const kestrun_test::TempDir& tmp, const std::string& name) {
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    std::ifstream f(tmp / name);
    pid_t pid = 0;
    // The file can exist before its number is written. Extraction then fails or leaves 0, and the
    // loop tries again.
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

// ---- cut_line -----------------------------------------------------------

TEST(BrelCutLine, PiecesStayUnderTheEscapedWeight) {
  const std::string four = "\xF0\x9F\x98\x80";  // one four-byte character
  std::string chars1900;
  for (int i = 0; i < 1900; ++i) chars1900 += four;
  struct Case {
    const char* name;
    std::string line;
    // Expected piece lengths in raw bytes, not in escaped weight.
    std::vector<std::size_t> sizes;
  };
  // The limit is a weight of 7600 per piece: quotes and backslashes count 2, control bytes 6, any
  // other byte 1. So 4000 quotes give 3800 (weight 7600) and 200. 1266 control bytes weigh 7596
  // and one more would make 7602, so the last one moves on. 7599 letters plus a two-byte character
  // would weigh 7601, so the cut falls before that character.
  const Case cases[] = {
      {"empty line", "", {0}},
      {"20,000 plain", std::string(20000, 'a'), {7600, 7600, 4800}},
      {"3000 quotes weigh 6000", std::string(3000, '"'), {3000}},
      {"4000 quotes", std::string(4000, '"'), {3800, 200}},
      {"backslashes weigh 2", std::string(3801, '\\'), {3800, 1}},
      {"control bytes weigh 6", std::string(1267, '\x01'), {1266, 1}},
      {"1900 four-byte characters", chars1900, {7600}},
      {"one more starts a piece", chars1900 + four, {7600, 4}},
      {"no cut inside a character", std::string(7599, 'a') + "\xC3\xA9", {7599, 2}},
      {"exactly the weight", std::string(7600, 'a'), {7600}},
  };
  for (const auto& c : cases) {
    auto pieces = agent::cut_line(c.line);
    std::vector<std::size_t> sizes;
    for (auto p : pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // Matching lengths alone would not show bytes that were swapped or changed, so the pieces are
    // also joined and compared with the line.
    std::string joined;
    for (auto p : pieces) joined += p;
    EXPECT_EQ(joined, c.line) << c.name;
  }
}

// Only a line with nothing to escape may leave without escaping: one quote,
// backslash or control byte anywhere, even past the first piece, is enough.
TEST(BrelCutLine, SaysWhetherTheLineNeedsEscaping) {
  struct Case {
    const char* name;
    std::string line;
    bool plain;
  };
  // The byte that needs escaping sits at different depths: index 1, index 40, and index 19999,
  // which falls in the third piece because pieces of plain text start at 0, 7600 and 15200. Bytes
  // of multi-byte characters and 0x7F count as plain, since JSON requires escapes only for quotes,
  // backslashes and bytes below 0x20.
  const Case cases[] = {
      {"empty line", "", true},
      {"plain over several pieces", std::string(20000, 'a'), true},
      {"multi-byte characters", "caf\xC3\xA9 \xE2\x82\xAC", true},
      {"quote in the first block", "a\"b", false},
      {"backslash in the last piece", std::string(19999, 'a') + "\\", false},
      {"tab after a plain run", std::string(40, 'a') + "\t" + std::string(40, 'a'), false},
      {"delete is not escaped", "a\x7F", true},
  };
  // Reused for all cases; only the returned flag is checked here, as the cuts themselves are
  // covered by the other tests.
  std::vector<std::string_view> pieces;
  for (const auto& c : cases) {
    EXPECT_EQ(agent::cut_line(c.line, pieces), c.plain) << c.name;
  }
}

TEST(BrelCutLine, MixedTextIsCutAtTheLastCharacterThatFits) {
  // Plain runs, quotes, backslashes, control bytes and multi-byte characters
  // in a fixed pseudo-random mix.
  const std::vector<std::string> alphabet = {
      "a",       "b", "\"", "\\", "\x01", "\t", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "xyzxyzxy"};
  // A fixed seed gives the same line on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  std::string line;
  while (line.size() < 60000) {
    // 32-bit unsigned arithmetic wraps around by definition, and the generator relies on that.
    seed = seed * 1103515245u + 12345u;
    // Uses the upper bits: with a power-of-two modulus the low bits of this kind of generator
    // repeat after very short cycles, which would make the mix regular.
    line += alphabet[(seed >> 16) % alphabet.size()];
  }
  auto pieces = agent::cut_line(line);
  // Each byte weighs at least 1, so 60000 bytes need at least 8 pieces of 7600. This makes sure
  // the boundary checks in the loop really run.
  ASSERT_GT(pieces.size(), 4u);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string piece(pieces[i]);
    joined += piece;
    // dump() gives the text as JSON sends it, and the 2 taken off are its surrounding quotes.
    // dump() also throws on invalid UTF-8, so a cut inside a character cannot get past this line
    // unnoticed.
    std::size_t escaped = json(piece).dump().size() - 2;
    EXPECT_LE(escaped, 7600u) << i;
    EXPECT_TRUE(kestrun::utf8_valid(piece)) << i;
    if (i + 1 < pieces.size()) {
      // The next character would not have fitted.
      std::string next(pieces[i + 1].substr(0, 1));
      auto lead = static_cast<unsigned char>(next[0]);
      // The first byte of a UTF-8 character tells its length: 0xC3 gives 2, 0xE2 gives 3, 0xF0
      // gives 4. This holds because a piece starts at a character boundary.
      std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      std::string grown = piece + std::string(pieces[i + 1].substr(0, len));
      std::size_t weight = 0;
      // Counts every control byte as 6, although dump() writes a tab as the two characters \t. The
      // weight is therefore an upper bound on the real size, and a piece with many tabs may dump
      // to well under 7600 and still be full.
      for (unsigned char c : grown) weight += (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
      // Together with the upper limit above, this shows that each cut is as late as it can be:
      // adding just the next character would go over.
      EXPECT_GT(weight, 7600u) << i;
    }
  }
  EXPECT_EQ(joined, line);
}

// ---- Launch and relay ---------------------------------------------------

TEST(BrelSpawn, RepliesWithThePidAndRelaysTheReadyFrame) {
  World w;
  auto r = w.spawn("conv-1");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE((*r)["pid"].is_number_unsigned());
  auto ready = w.events->wait_frame("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["supportedProtocolVersions"], json({1, 2}));
  EXPECT_TRUE((*ready)["maxReassembledFrameBytes"].is_number());
  // The agent reports its own pid, so equality shows that the pid in the reply is that of the
  // agent itself and not of some process in between.
  EXPECT_EQ((*ready)["pid"], (*r)["pid"]);
  EXPECT_EQ(w.registry.size(), 1u);
}

TEST(BrelSpawn, LongLinesArriveAsPartsThenTheLine) {
  struct Case {
    const char* ch;
    int count;
    std::vector<std::size_t> parts;
    std::size_t last;
  };
  // 20000 letters leave as two parts of 7600 and a final 4800. 4000 quotes weigh 8000, so one part
  // holds 3800 of them and the last message the other 200.
  const Case cases[] = {{"a", 20000, {7600, 7600}, 4800}, {"\"", 4000, {3800}, 200}};
  for (const auto& c : cases) {
    // A new World per case gives an empty collector, so the ready frame is message 0 each time.
    World w;
    w.env.set("BREL_STANDIN_LONG_LINE", std::to_string(c.count))
        .set("BREL_STANDIN_LONG_LINE_CHAR", c.ch);
    ASSERT_TRUE(w.spawn("long"));
    // The ready frame is one line; the long line comes next.
    ASSERT_TRUE(w.events->wait([&](const std::vector<json>& m) {
      // Only the last piece of a line is sent as `stdout`. Once the second such message is in, the
      // parts sent before it are in as well.
      int stdout_lines = 0;
      for (auto& e : m) stdout_lines += e["type"] == "stdout";
      return stdout_lines >= 2;
    }));
    // The size check at the end allows 32 bytes around the text: {"type":"part","text":""} takes
    // 25 and {"type":"stdout","line":""} takes 27.
    auto m = w.events->snapshot();
    std::vector<std::size_t> parts;
    // Starts after the ready frame at index 0 and stops at the first message that is not a part,
    // which must be the end of the long line.
    std::size_t i = 1;
    for (; i < m.size() && m[i]["type"] == "part"; ++i)
      parts.push_back(m[i]["text"].get<std::string>().size());
    EXPECT_EQ(m[0]["type"], "stdout");
    EXPECT_EQ(parts, c.parts) << c.ch;
    // Ends the test before m[i] would be read past the end of the vector.
    ASSERT_LT(i, m.size());
    EXPECT_EQ(m[i]["type"], "stdout");
    EXPECT_EQ(m[i]["line"].get<std::string>(), std::string(c.last, c.ch[0]));
    // Every message stays small on the channel.
    for (auto& e : m) EXPECT_LE(e.dump().size(), 7600u + 32u);
  }
}

TEST(BrelSpawn, StderrLinesAndTheOwnExitCodeReachTheChannel) {
  World w;
  w.env.set("BREL_STANDIN_STDERR_LINES", "2").set("BREL_STANDIN_EXIT_CODE", "3");
  ASSERT_GT(w.spawn_ready("errs"), 0);
  agent::brel_kill(w.registry, "errs");  // closes input: the stand-in exits with its code
  ASSERT_TRUE(w.events->wait_exit());
  auto m = w.events->snapshot();
  std::vector<std::string> errs;
  // Stays null if no exit message is found, so the final comparison fails instead of passing by
  // accident.
  json exit;
  for (auto& e : m) {
    if (e["type"] == "stderr") errs.push_back(e["line"]);
    if (e["type"] == "exit") exit = e;
  }
  EXPECT_EQ(errs, (std::vector<std::string>{"brel: diagnostic line 1", "brel: diagnostic line 2"}));
  // Compares the whole object, so an additional key in the exit message would fail the test too.
  EXPECT_EQ(exit, json({{"type", "exit"}, {"code", 3}}));
}

TEST(BrelSpawn, ArgumentsAndEnvironmentOfTheAgent) {
  World w;
  // A fixture agent that records what it was given.
  auto script = w.tmp / "fake-brel";
  // The script writes its arguments one per line to `fake-brel.args` and its environment to
  // `fake-brel.env`, next to itself. An empty argument shows up there as an empty line.
  kestrun_test::write_file(script,
                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nenv > \"$0.env\"\n"
                           "echo '{\"type\":\"ready\"}'\n");
  ::chmod(script.c_str(), 0755);
  // NOX_CODING_AGENT_DIR is planted in the application's own environment to check, further down,
  // that it is not passed on to the agent.
  w.env.set("KESTRUN_BREL_PATH", script.string()).set("NOX_CODING_AGENT_DIR", "/leaked");
  kestrun_test::write_file(w.tmp / "config" / "graft" / "bin" / "graft", "");
  auto r = agent::brel_spawn(w.registry, "chat", w.cwd, std::string(""),
                             std::vector<std::string>{"--no-session"}, std::string("chat"), true,
                             w.events->channel(w.events));
  ASSERT_TRUE(r) << r.error().message;
  // The script ends after writing both files, so waiting for its exit means they are complete when
  // read.
  ASSERT_TRUE(w.events->wait_exit());
  auto args = kestrun_test::read_file(w.tmp / "fake-brel.args");
  // The order is part of the check: mode and folder first, then the session to resume, then the
  // extra arguments, and last the tool list of the chat area, which has no bash in it.
  EXPECT_EQ(args, "--mode\nrpc-ui\n--cwd\n" + w.cwd +
                      "\n--resume\n\n--no-session\n--tools\n"
                      "read,grep,glob,web_search,ask,todo,send_file,generate_image\n");
  auto envtext = kestrun_test::read_file(w.tmp / "fake-brel.env");
  for (const char* line : {"NOX_RPC_EMIT_TITLE=1", "NOX_RPC_STT_IDLE_MS=180000",
                           "NOX_RPC_SUBAGENT_STREAM=1", "NOX_RPC_JS_EVAL_IDLE_MS=600000"}) {
    // The line breaks on both sides make this a match of a whole line, so a longer variable name
    // that ends the same way does not count.
    EXPECT_NE(envtext.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  EXPECT_NE(envtext.find("\nNOX_CONFIG_DIR=" + (w.tmp / "config").string() + "\n"),
            std::string::npos);
  EXPECT_NE(envtext.find("\nKESTRUN_SHARED_DIR=" + (w.tmp / "config" / "shared").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(envtext.find("NOX_CODING_AGENT_DIR"), std::string::npos);
  const std::string graft = (w.tmp / "config" / "graft").string();
  EXPECT_NE(envtext.find("\nGRAFT_HOME=" + graft + "\n"), std::string::npos);
  EXPECT_NE(envtext.find("\nGRAFT_CONFIG=" + graft + "/config.yaml\n"), std::string::npos);
  EXPECT_NE(envtext.find("\nGRAFT_AUTO_UPDATE=0\n"), std::string::npos);
  // The bin folder is put in front of the PATH of this process, which itself must stay complete
  // behind it.
  EXPECT_NE(envtext.find("\nPATH=" + graft + "/bin:" + std::string(::getenv("PATH")) + "\n"),
            std::string::npos);
  // Nothing in the test creates this folder; it has to come from launching an agent in the chat
  // area.
  EXPECT_TRUE(std::filesystem::is_directory(w.tmp / "config" / "chat"));
}

TEST(BrelSpawn, LogRecordsOfLaunchOutputAndExit) {
  World w;
  auto sink = kestrun::log::LogSink::open(w.tmp / "logs");
  ASSERT_TRUE(sink);
  // Replaces the sink for the whole program, so it is taken out again below, before the temporary
  // folder with the log goes away.
  kestrun::log::testing::replace_sink(std::move(*sink));
  // A fixture agent: two invalid UTF-8 lines, 25 error lines, status 3.
  auto script = w.tmp / "noisy-brel";
  // The shell's printf turns \377 and \376 into the single bytes 0xFF and 0xFE, neither of which
  // can occur in UTF-8.
  kestrun_test::write_file(script,
                           "#!/bin/sh\nprintf '\\377a\\n\\376b\\n'\n"
                           "i=0; while [ $i -lt 25 ]; do echo \"err $i\" >&2; i=$((i+1)); done\n"
                           "exit 3\n");
  ::chmod(script.c_str(), 0755);
  w.env.set("KESTRUN_BREL_PATH", script.string());
  auto r = agent::brel_spawn(w.registry, "noisy", w.cwd, std::nullopt, std::nullopt,
                             std::string("chat"), std::nullopt, w.events->channel(w.events));
  ASSERT_TRUE(r) << r.error().message;
  // Asks for the exit and all 25 error lines together, so it does not matter which of them arrives
  // last.
  ASSERT_TRUE(w.events->wait([](const std::vector<json>& m) {
    int errs = 0;
    bool exit = false;
    for (auto& e : m) {
      errs += e["type"] == "stderr";
      exit = exit || e["type"] == "exit";
    }
    return exit && errs == 25;
  }));
  std::vector<std::string> lines;
  for (auto& e : w.events->snapshot())
    if (e["type"] == "stdout") lines.push_back(e["line"]);
  // Each bad byte is replaced by U+FFFD, the bytes EF BF BD. The literals are split because a
  // letter right after \xBD would be read as one more hexadecimal digit.
  EXPECT_EQ(lines, (std::vector<std::string>{"\xEF\xBF\xBD"
                                             "a",
                                             "\xEF\xBF\xBD"
                                             "b"}));

  // Records have to reach the file before it is read; without this wait the last ones could be
  // missing.
  ASSERT_TRUE(kestrun::log::flush_wait(std::chrono::seconds(30)));
  std::map<std::string, std::vector<json>> by_message;
  std::istringstream log(kestrun_test::read_file(w.tmp / "logs" / "app.log"));
  for (std::string line; std::getline(log, line);) {
    auto j = json::parse(line);
    // Every log line is one JSON object. Grouping by message lets the checks below count records
    // without depending on how the output, error and exit records are interleaved.
    by_message[j["message"]].push_back(j);
  }
  kestrun::log::testing::replace_sink(nullptr);
  // operator[] on the map creates an empty list for a message that never came, so the size has to
  // be confirmed before element 0 is used.
  ASSERT_EQ(by_message["engine.spawn"].size(), 1u);
  auto spawn = by_message["engine.spawn"][0];
  EXPECT_EQ(spawn["level"], "info");
  EXPECT_EQ(spawn["area"], "engine");
  EXPECT_EQ(spawn["procId"], "noisy");
  EXPECT_EQ(spawn["pid"], (*r)["pid"]);
  EXPECT_EQ(spawn["resume"], false);
  EXPECT_EQ(by_message["engine.stdout.invalidUtf8"].size(), 1u);  // once per process
  // All 25 error lines reached the channel, but only the first 20 are written to the log.
  EXPECT_EQ(by_message["engine.stderr"].size(), 20u);             // the rest only sent
  EXPECT_EQ(by_message["engine.stderr"][0]["line"], "err 0");
  ASSERT_EQ(by_message["engine.exit"].size(), 1u);
  EXPECT_EQ(by_message["engine.exit"][0]["level"], "warn");
  EXPECT_EQ(by_message["engine.exit"][0]["code"], 3);
}

TEST(BrelSpawn, RefusalsInTheirOrder) {
  World w;
  kestrun_test::write_file(w.tmp / "a-file", "x");
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> extra;
    std::optional<std::string> area;
    std::string dir;
    std::string error;
  };
  // Each case breaks one rule while the rest is valid, so the message shows which check refused
  // it. In the first, --no-session is accepted and only --help is named. "Chat" is refused
  // although "chat" is accepted, so area names are case-sensitive.
  const Case cases[] = {
      {"other extra argument",
       std::vector<std::string>{"--no-session", "--help"},
       {},
       w.cwd,
       "argumento do motor não aceito: --help"},
      {"empty area", {}, std::string(""), w.cwd, "área do motor não aceita: "},
      {"other area", {}, std::string("Chat"), w.cwd, "área do motor não aceita: Chat"},
      {"missing folder",
       {},
       {},
       (w.tmp / "gone").string(),
       "a pasta desta conversa não existe mais: " + (w.tmp / "gone").string()},
      {"a file",
       {},
       {},
       (w.tmp / "a-file").string(),
       "a pasta desta conversa não existe mais: " + (w.tmp / "a-file").string()},
  };
  for (const auto& c : cases) {
    auto r = w.spawn("x", c.extra, c.area, c.dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // A refused launch must leave no entry behind, or its id would be taken by a process that never
  // ran.
  EXPECT_EQ(w.registry.size(), 0u);

  // Set only now, because the cases above need a program that can be found in order to fail for
  // their own reasons.
  w.env.set("KESTRUN_BREL_PATH", (w.tmp / "missing").string());
  auto r = w.spawn("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "brel não encontrado: brel ao lado do app ou KESTRUN_BREL_PATH (build de "
            "desenvolvimento: PATH, ~/.bun/bin, ~/.brel/bin, ~/.local/bin)");
}

TEST(BrelSpawn, ARunningProcIdIsRefusedAndAnEndedOneReplaced) {
  World w;
  auto first = w.spawn("dup");
  ASSERT_TRUE(first);
  ASSERT_TRUE(w.events->wait_frame("ready"));
  auto second = w.spawn("dup");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "processo 'dup' já está em execução");

  // End it without the registry knowing: close its input directly.
  auto agent = w.registry.find("dup");
  {
    // The same lock a write holds while it uses the descriptor, so the input is not closed in the
    // middle of a write.
    std::lock_guard lock(agent->stdin_mu);
    agent->stdin_fd.reset();
  }
  ASSERT_TRUE(w.events->wait_exit());
  auto third = w.spawn("dup");
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE((*third)["pid"], (*first)["pid"]);
  // Still one entry: the new agent took the place of the ended one under the same id.
  EXPECT_EQ(w.registry.size(), 1u);
}

// ---- The stand-in's conversation ------------------------------------------

namespace {

// The stdout frames of a collector, in order.
std::vector<json> frames(Collector& c) {
  std::vector<json> out;
  std::string joined;
  for (auto& e : c.snapshot()) {
    if (e["type"] == "part") joined += e["text"].get<std::string>();
    if (e["type"] != "stdout") continue;
    out.push_back(json::parse(joined + e["line"].get<std::string>()));
    // Emptied after each complete line, so a short line that follows a long one does not get its
    // parts.
    joined.clear();
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TQ==": T is 19 and Q is
// 16, so the buffer is 19*64+16 = 1232 with 12 bits; shifted right by 4 that is 77, "M". The 4
// bits left over are dropped at the "=". The input must hold only table characters and padding, as
// others are not detected.
std::string base64_decode(const std::string& in) {
  static const std::string kTable =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    // Old bits run off the top of the unsigned buffer without harm, because only the lowest bits
    // not yet emitted are used.
    buf = (buf << 6) | static_cast<unsigned>(kTable.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

TEST(BrelStandin, APromptTurnWithAToolReadAnApprovalAndTheSessionFile) {
  World w;
  ASSERT_GT(w.spawn_ready("turn"), 0);
  // An ASSERT inside a lambda leaves only the lambda: a failed write is recorded, but the test
  // goes on to its next wait.
  auto prompt = [&](const std::string& id, const std::string& text) {
    json req = {{"id", id}, {"type", "prompt"}, {"message", text}};
    ASSERT_TRUE(agent::brel_write(w.registry, "turn", req.dump()));
  };
  prompt("prompt-1", "olhe o projeto e rode `make check` no bash");
  // The id is needed because the first extension_ui_request of a conversation sets the title; the
  // approval is the second.
  auto dialog = w.events->wait_frame("extension_ui_request", "ui-2");
  ASSERT_TRUE(dialog);
  EXPECT_EQ((*dialog)["method"], "confirm");
  EXPECT_EQ((*dialog)["title"], "Allow tool: bash\nmake check");
  json answer = {{"type", "extension_ui_response"}, {"id", "ui-2"}, {"confirmed", true}};
  ASSERT_TRUE(agent::brel_write(w.registry, "turn", answer.dump()));
  ASSERT_TRUE(w.events->wait_frame("session_settled"));

  std::vector<std::string> types;
  for (auto& f : frames(*w.events)) {
    std::string t = f["type"];
    // These two types are left out so that the expected list does not depend on how many updates a
    // reply is streamed in.
    if (t != "message_update" && t != "token_rate") types.push_back(t);
  }
  const std::vector<std::string> expected = {"ready",
                                             "response",
                                             "agent_start",
                                             "message_start",
                                             "message_end",
                                             "extension_ui_request",  // setTitle
                                             "message_start",
                                             "message_end",
                                             "tool_execution_start",
                                             "tool_execution_update",
                                             "tool_execution_end",
                                             "message_start",
                                             "message_end",  // read
                                             "message_start",
                                             "message_end",
                                             "extension_ui_request",  // confirm
                                             "tool_execution_start",
                                             "tool_execution_update",
                                             "tool_execution_end",  // bash
                                             "message_start",
                                             "message_end",
                                             "message_start",
                                             "message_end",
                                             "agent_end",
                                             "session_settled"};
  EXPECT_EQ(types, expected);
  for (auto& f : frames(*w.events)) {
    if (f["type"] == "tool_execution_end" && f["toolName"] == "read") {
      EXPECT_EQ(f["result"]["content"][0]["text"], "conteúdo\n");
      EXPECT_EQ(f["isError"], false);
    }
  }

  // The keys of the approvals kept in the agent's database.
  auto db_path = w.tmp / "config" / "agent" / "approval-cache.db";
  // Reads the database afresh on each call. No file, or no table to query, counts as no approvals
  // kept.
  auto grants = [&] {
    std::vector<std::string> keys;
    if (!std::filesystem::exists(db_path)) return keys;
    sqlite3* db = nullptr;
    // Opened read-only, so looking at the approvals can neither create the file nor change what
    // the agent stored.
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, tool FROM grants", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        // The length is passed explicitly because a key contains a NUL byte between its two
        // halves; as a plain C string it would end after "command".
        keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                          sqlite3_column_bytes(st, 0));
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "bash");
      }
    }
    // The statement has to be finalized first, since sqlite3_close() refuses to close a connection
    // that still has one. Finalizing a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return keys;
  };
  auto approvals_asked = [&] {
    std::vector<json> asked;
    for (auto& f : frames(*w.events)) {
      // rfind(..., 0) == 0 means "starts with". It counts confirm and select dialogs alike and
      // leaves out the request that sets the title.
      if (f["type"] == "extension_ui_request" && f.value("title", "").rfind("Allow tool: ", 0) == 0)
        asked.push_back(f);
    }
    return asked;
  };
  // A plain "allow" answers a confirm, which offers nothing to remember: the
  // same command asks again.
  EXPECT_TRUE(grants().empty());
  prompt("prompt-2", "rode `make check` de novo");
  auto again = w.events->wait_frame("extension_ui_request", "ui-3");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["method"], "confirm");
  answer = {{"type", "extension_ui_response"}, {"id", "ui-3"}, {"confirmed", true}};
  ASSERT_TRUE(agent::brel_write(w.registry, "turn", answer.dump()));
  // The first turn's session_settled is still in the history, so only a count can tell that the
  // second turn is over.
  ASSERT_TRUE(w.events->wait_settled(2));
  EXPECT_TRUE(grants().empty());

  // Asked to remember, the approval is a choice; only its remembering
  // option keeps it, and a kept command then runs without asking.
  prompt("prompt-3", "rode `make check` e lembre a aprovação");
  auto choice = w.events->wait_frame("extension_ui_request", "ui-4");
  ASSERT_TRUE(choice);
  EXPECT_EQ((*choice)["method"], "select");
  EXPECT_EQ((*choice)["options"], json({"Permitir", "Permitir e lembrar", "Negar"}));
  answer = {{"type", "extension_ui_response"}, {"id", "ui-4"}, {"value", "Permitir e lembrar"}};
  ASSERT_TRUE(agent::brel_write(w.registry, "turn", answer.dump()));
  ASSERT_TRUE(w.events->wait_settled(3));
  // Built by appending the NUL as a character; inside one C string literal it would cut the text
  // short.
  EXPECT_EQ(grants(), std::vector<std::string>{std::string("command") + '\0' + "make check"});
  prompt("prompt-4", "rode `make check` de novo");
  ASSERT_TRUE(w.events->wait_settled(4));
  // One dialog for each of the first three prompts and none for the fourth.
  EXPECT_EQ(approvals_asked().size(), 3u);

  // Session file: a title line, the header, then entries chained by parent.
  auto state = w.events->wait_frame("ready");
  std::string session_file = (*state)["sessionFile"];
  EXPECT_EQ(session_file.rfind((w.tmp / "config" / "agent" / "sessions").string() + "/", 0), 0u);
  std::istringstream file(kestrun_test::read_file(session_file));
  std::vector<json> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
  // Guards the fixed indices below and makes sure there are several entries whose chain can be
  // checked.
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines[0]["type"], "title");
  EXPECT_EQ(lines[1]["type"], "session");
  EXPECT_EQ(lines[1]["cwd"], w.cwd);
  EXPECT_EQ(lines[2]["parentId"], nullptr);
  // Entry 2 is the root with a null parent, so the chain is checked from 3 on: each entry names
  // the one directly before it.
  for (std::size_t i = 3; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["parentId"], lines[i - 1]["id"]) << i;
  }
}

// Inputs the stand-in once died on: an edit asked of a folder, a first prompt
// whose title is cut inside a character, a working folder whose name is not
// UTF-8. Each turn must finish with the stand-in still answering.
TEST(BrelStandin, OddInputsEndTheTurnInsteadOfTheProgram) {
  World w;
  // Gives the edit request a target that exists but is a folder, so the tool has to fail on it.
  std::filesystem::create_directories(std::filesystem::path(w.cwd) / "pasta");
  ASSERT_GT(w.spawn_ready("odd"), 0);
  // The 47 letters fill bytes 1 to 47 and "ç" takes 48 and 49, so a 48-byte limit falls inside it.
  // The expected title is 45 letters plus "…", which is 3 bytes: 48 in all.
  const std::string long_title = std::string(47, 'a') + "ção";
  std::size_t turns = 0;
  for (const std::string& text : {long_title, std::string("edite `pasta`")}) {
    const json prompt = {
        {"id", "p-" + std::to_string(turns)}, {"type", "prompt"}, {"message", text}};
    ASSERT_TRUE(w.request("odd", prompt)) << text;
    // The turn number goes up with each prompt, because the count covers both turns on the same
    // collector.
    ASSERT_TRUE(w.events->wait_settled(++turns)) << text;
  }
  auto state = w.request("odd", {{"id", "s-1"}, {"type", "get_state"}});
  ASSERT_TRUE(state);
  // One word longer than the title's 48 bytes: cut whole characters, then "…".
  EXPECT_EQ((*state)["data"]["sessionName"], std::string(45, 'a') + "\u2026");
  bool edit_failed = false;
  for (auto& f : frames(*w.events)) {
    if (f["type"] == "tool_execution_end" && f["toolName"] == "edit")
      edit_failed = f["isError"] == true;
  }
  EXPECT_TRUE(edit_failed);

  // 0xFF is legal in a Linux file name but never valid in UTF-8, so the path cannot be put into
  // JSON text as it is.
  const auto odd_folder = w.tmp / "pasta-\xff";
  std::filesystem::create_directories(odd_folder);
  auto apart = w.spawn_apart("odd-folder", odd_folder.string());
  ASSERT_TRUE(apart);
  ASSERT_TRUE(request_reply(w.registry, "odd-folder", *apart,
                            {{"id", "p-3"}, {"type", "prompt"}, {"message", "olá"}}));
  // Counts from zero again, since this agent has its own collector.
  EXPECT_TRUE(apart->wait_settled(1));
}

TEST(BrelStandin, AResumedSessionKeepsItsHistoryAndFile) {
  World w;
  const std::string file = w.one_turn_session("first");
  ASSERT_FALSE(file.empty());
  // Kept for the comparison at the end: the file may have grown after the second run, but it must
  // still begin with exactly this text.
  const auto before = kestrun_test::read_file(file);

  // The second agent gets its own collector; on `events` the waits would find the ready frame and
  // the responses of the first.
  auto again = w.spawn_apart("second", w.cwd, file);
  ASSERT_TRUE(again);
  auto resumed = again->wait_frame("ready");
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["sessionFile"], file);
  auto messages =
      request_reply(w.registry, "second", *again, {{"id", "m-1"}, {"type", "get_messages"}});
  ASSERT_TRUE(messages);
  auto& list = (*messages)["data"]["messages"];
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0]["content"][0]["text"], "olá");
  auto state = request_reply(w.registry, "second", *again, {{"id", "s-2"}, {"type", "get_state"}});
  ASSERT_TRUE(state);
  // The name comes from the first run's only prompt, so it has to have been read back from the
  // session file.
  EXPECT_EQ((*state)["data"]["sessionName"], "olá");
  agent::brel_kill(w.registry, "second");
  // Nothing of the first run was lost.
  EXPECT_EQ(kestrun_test::read_file(file).rfind(before, 0), 0u);
}

// Like the agent, the stand-in works in a resumed session's folder, with the
// session's thinking level, whatever folder its process was started in.
TEST(BrelStandin, SwitchSessionMovesToTheSessionsFolderAndSettings) {
  World w;
  const json thinking_high = {{"id", "t-1"}, {"type", "set_thinking_level"}, {"level", "high"}};
  const std::string file = w.one_turn_session("first", {thinking_high});
  ASSERT_FALSE(file.empty());

  // A spare started elsewhere (the home folder) takes the session over.
  const auto home = w.tmp / "home";
  // An existing folder other than the project, so a path resolved against the wrong folder shows
  // up in the read result below.
  std::filesystem::create_directories(home);
  auto spare = w.spawn_apart("spare", home.string());
  ASSERT_TRUE(spare);
  auto switched = request_reply(w.registry, "spare", *spare,
                                {{"id", "s-1"}, {"type", "switch_session"}, {"sessionPath", file}});
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["data"]["cancelled"], false);
  auto state = request_reply(w.registry, "spare", *spare, {{"id", "g-1"}, {"type", "get_state"}});
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["data"]["thinkingLevel"], "high");

  ASSERT_TRUE(agent::brel_write(
      w.registry, "spare", R"({"id":"p-2","type":"prompt","message":"em que pasta você está?"})"));
  ASSERT_TRUE(spare->wait_frame("session_settled"));
  // Without this flag the test would also pass if the turn never used the read tool and the loop
  // checked nothing.
  bool read_in_project = false;
  for (auto& f : frames(*spare)) {
    if (f["type"] == "tool_execution_end" && f["toolName"] == "read") {
      EXPECT_EQ(f["isError"], false);
      EXPECT_EQ(f["result"]["details"]["path"], (w.tmp / "project" / "readme.txt").string());
      read_in_project = true;
    }
  }
  EXPECT_TRUE(read_in_project);
  agent::brel_kill(w.registry, "spare");
}

// An engine that already has a conversation and switches to another answers
// for the one it switched to: its messages and the entry ids they branch from.
TEST(BrelStandin, SwitchingFromAConversationLeavesNothingOfIt) {
  World w;
  const std::string file = w.one_turn_session("first");
  ASSERT_FALSE(file.empty());
  std::vector<std::string> stored_ids;
  {
    // The block closes the file before another agent takes the session over.
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry["type"] == "message" && entry["message"]["role"] == "user")
        stored_ids.push_back(entry["id"]);
    }
  }
  // The first run had one prompt, so there is exactly one user entry whose id the switched agent
  // has to report.
  ASSERT_EQ(stored_ids.size(), 1u);

  auto other = w.spawn_apart("other", w.cwd);
  ASSERT_TRUE(other);
  std::size_t turns = 0;
  // Two turns of its own come first: if they survived the switch, the branch list would hold three
  // messages instead of one.
  for (const char* message : {"um", "dois"}) {
    json prompt = {{"id", std::string("q-") + message}, {"type", "prompt"}, {"message", message}};
    ASSERT_TRUE(agent::brel_write(w.registry, "other", prompt.dump()));
    ASSERT_TRUE(other->wait_settled(++turns));
  }
  ASSERT_TRUE(request_reply(w.registry, "other", *other,
                            {{"id", "s-1"}, {"type", "switch_session"}, {"sessionPath", file}}));
  auto branch =
      request_reply(w.registry, "other", *other, {{"id", "b-1"}, {"type", "get_branch_messages"}});
  ASSERT_TRUE(branch);
  const json& messages = (*branch)["data"]["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["entryId"], stored_ids[0]);
  EXPECT_EQ(messages[0]["content"][0]["text"], "olá");
  agent::brel_kill(w.registry, "other");
}

TEST(BrelStandin, SubAgentTranscriptSideAnswersAndImages) {
  World w;
  ASSERT_GT(w.spawn_ready("s"), 0);
  // Gives null JSON when no answer comes. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value; the ASSERT on `success` after the first call then stops the
  // test.
  auto ask = [&](const json& req) {
    auto r = w.request("s", req);
    EXPECT_TRUE(r) << req.dump();
    return r ? *r : json();
  };
  json image{{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw=="}};
  ask({{"id", "p-1"},
       {"type", "prompt"},
       {"message", "use um subagente"},
       {"images", json::array({image})}});
  ASSERT_TRUE(w.events->wait_frame("session_settled"));

  // The sub-agent's transcript is read from a byte on; past its end it starts again.
  json first = ask(
      {{"id", "m-1"}, {"type", "get_subagent_messages"}, {"subagentId", "sub-1"}, {"fromByte", 0}});
  ASSERT_EQ(first["success"], true) << first.dump();
  EXPECT_EQ(first["data"]["reset"], false);
  EXPECT_GE(first["data"]["messages"].size(), 4u);  // its prompt, two tool results, its reply
  long long next = first["data"]["nextByte"];
  EXPECT_GT(next, 0);
  // Reading from exactly the end gives an empty list and no reset, so a reader that is up to date
  // can tell "nothing new" from "start over".
  json none = ask({{"id", "m-2"},
                   {"type", "get_subagent_messages"},
                   {"subagentId", "sub-1"},
                   {"fromByte", next}});
  EXPECT_EQ(none["data"]["messages"], json::array());
  EXPECT_EQ(none["data"]["reset"], false);
  // 100 bytes past the end cannot be a valid position, so the whole transcript comes back with
  // `reset` set, as many messages as in the first read.
  json again = ask({{"id", "m-3"},
                    {"type", "get_subagent_messages"},
                    {"subagentId", "sub-1"},
                    {"fromByte", next + 100}});
  EXPECT_EQ(again["data"]["reset"], true);
  EXPECT_EQ(again["data"]["messages"].size(), first["data"]["messages"].size());
  EXPECT_EQ(ask({{"id", "m-4"},
                 {"type", "get_subagent_messages"},
                 {"subagentId", "nope"},
                 {"fromByte", 0}})["success"],
            false);

  // A side answer streams as btw_delta frames that add up to the record's answer.
  json side = ask({{"id", "b-1"}, {"type", "btw"}, {"question", "qual?"}});
  ASSERT_EQ(side["success"], true) << side.dump();
  std::string streamed;
  bool user_image = false, lifecycle = false;
  for (auto& f : frames(*w.events)) {
    // The deltas are joined without looking at an id, which works because only one side question
    // is asked in this test.
    if (f["type"] == "btw_delta") streamed += f["delta"].get<std::string>();
    if (f["type"] == "subagent_lifecycle") lifecycle = true;
    if (f["type"] == "message_end" && f["message"]["role"] == "user") {
      for (auto& part : f["message"]["content"]) user_image = user_image || part == image;
    }
  }
  EXPECT_EQ(streamed, side["data"]["record"]["answer"]);
  // Two empty strings would also be equal, so the comparison above needs this check beside it.
  EXPECT_FALSE(streamed.empty());
  EXPECT_TRUE(lifecycle);
  EXPECT_TRUE(user_image);
}

// The queue: steering goes in before the turn ends, follow-ups after it; a
// promoted follow-up steers; "send now" (remove, then abort_and_prompt) runs
// the message at once and keeps the follow-ups; every change is a queue_update.
TEST(BrelStandin, SteeringFollowUpsAndSendNow) {
  World w;
  ASSERT_GT(w.spawn_ready("q"), 0);
  auto write = [&](const json& req) {
    ASSERT_TRUE(agent::brel_write(w.registry, "q", req.dump()));
  };
  // An approval holds the turn open while the queue is used.
  write({{"id", "p-1"}, {"type", "prompt"}, {"message", "rode `make` no bash"}});
  // The turn now waits for an approval that is never given, so everything sent below reaches a
  // turn still in progress.
  ASSERT_TRUE(w.events->wait_frame("extension_ui_request", "ui-2"));
  write({{"id", "f-1"}, {"type", "follow_up"}, {"message", "depois 1"}});
  write({{"id", "f-2"}, {"type", "follow_up"}, {"message", "depois 2"}});
  // Moves "depois 2" from the follow-ups to the steering queue. It is the third change after the
  // two follow-ups, which is why the third queue_update is examined below.
  write({{"id", "pr-1"}, {"type", "promote_queued_message"}, {"message", "depois 2"}});
  write({{"id", "st-1"}, {"type", "steer"}, {"message", "agora"}});
  auto rm = w.request("q", {{"id", "rm-1"},
                            {"type", "remove_queued_message"},
                            {"message", "agora"},
                            {"queue", "steering"}});
  ASSERT_TRUE(rm);
  EXPECT_EQ((*rm)["data"]["removed"], true);
  // Removing a message that is not queued is answered normally with `removed` false, not as an
  // error.
  auto rm2 = w.request("q", {{"id", "rm-2"},
                             {"type", "remove_queued_message"},
                             {"message", "nunca"},
                             {"queue", "steering"}});
  ASSERT_TRUE(rm2);
  EXPECT_EQ((*rm2)["data"]["removed"], false);
  auto ap = w.request("q", {{"id", "ap-1"}, {"type", "abort_and_prompt"}, {"message", "agora"}});
  ASSERT_TRUE(ap);
  EXPECT_EQ((*ap)["success"], true) << ap->dump();
  // Two turns settle: the aborted first one, and the one started by "agora", which also takes in
  // the two queued messages.
  ASSERT_TRUE(w.events->wait_settled(2));

  std::vector<std::string> users;
  json last_queue;
  std::vector<json> queues;
  for (auto& f : frames(*w.events)) {
    if (f["type"] == "message_start" && f["message"]["role"] == "user") {
      users.push_back(f["message"]["content"][0]["text"]);
    }
    if (f["type"] == "queue_update") queues.push_back(f);
  }
  // The promoted follow-up steers the new turn first, then the other follow-up.
  EXPECT_EQ(users,
            (std::vector<std::string>{"rode `make` no bash", "agora", "depois 2", "depois 1"}));
  ASSERT_FALSE(queues.empty());
  // State after two follow-ups and the promotion: "depois 2" steers and "depois 1" still waits.
  EXPECT_EQ(queues[2]["steering"], json::array({"depois 2"}));
  EXPECT_EQ(queues[2]["followUp"], json::array({"depois 1"}));
  EXPECT_EQ(queues.back()["steering"], json::array());
  EXPECT_EQ(queues.back()["followUp"], json::array());
  // The call that waited for approval ended as stopped, not run.
  bool stopped = false;
  for (auto& f : frames(*w.events)) {
    if (f["type"] == "tool_execution_end" && f["toolName"] == "bash") {
      // The result is marked as aborted, and the flag below makes sure that such a result was seen
      // at all.
      EXPECT_EQ(f["result"]["details"]["aborted"], true);
      stopped = true;
    }
  }
  EXPECT_TRUE(stopped);
  agent::brel_kill(w.registry, "q");
}

TEST(BrelStandin, AChatConversationHasNoBashTool) {
  World w;
  ASSERT_TRUE(w.spawn("chat", std::nullopt, std::string("chat")));
  ASSERT_TRUE(w.events->wait_frame("ready"));
  json req = {{"id", "prompt-1"}, {"type", "prompt"}, {"message", "rode `ls` no bash"}};
  ASSERT_TRUE(agent::brel_write(w.registry, "chat", req.dump()));
  ASSERT_TRUE(w.events->wait_frame("session_settled"));
  std::string last_text;
  for (auto& f : frames(*w.events)) {
    // The tool must be absent, not merely blocked: the agent may neither ask for approval nor
    // start it.
    EXPECT_FALSE(f["type"] == "extension_ui_request" && f["method"] == "confirm");
    EXPECT_FALSE(f["type"] == "tool_execution_start" && f["toolName"] == "bash");
    if (f["type"] == "message_end" && f["message"]["role"] == "assistant") {
      // Overwritten by each assistant message, so it ends up with the last text of the turn.
      last_text = f["message"]["content"][0]["text"];
    }
  }
  EXPECT_EQ(last_text, "A ferramenta bash não está disponível nesta conversa.");
}

TEST(BrelStandin, LargeFramesArriveAsChunks) {
  World w;
  // A limit far below the size of the ready frame, so that even the first frame has to be split.
  w.env.set("BREL_STANDIN_CHUNK_BYTES", "100");
  ASSERT_TRUE(w.spawn("chunks"));
  auto first = w.events->wait_frame("rpc_chunk");
  ASSERT_TRUE(first);
  const std::size_t pieces = (*first)["count"];
  // Each piece takes at least one message, so this many messages must have come before the pieces
  // can be complete.
  ASSERT_TRUE(w.events->wait([&](const std::vector<json>& m) { return m.size() >= pieces; }));
  std::string bytes;
  std::size_t count = 0, declared = 0;
  for (auto& f : frames(*w.events)) {
    ASSERT_EQ(f["type"], "rpc_chunk");
    EXPECT_EQ(f["index"], count);
    bytes += base64_decode(f["data"]);
    declared = f["byteLength"];
    // Counts the piece just added and stops at the last one, so pieces of a later frame are not
    // mixed in.
    if (++count == f["count"]) break;
  }
  EXPECT_GT(count, 1u);
  // The declared length is that of the decoded frame, not of its base64 text.
  EXPECT_EQ(bytes.size(), declared);
  auto ready = json::parse(bytes);
  EXPECT_EQ(ready["type"], "ready");
}

// ---- Write and stop -----------------------------------------------------

TEST(BrelWrite, ARequestLineGetsItsResponse) {
  World w;
  ASSERT_GT(w.spawn_ready("rt"), 0);
  auto r = agent::brel_write(w.registry, "rt", R"({"id":"get_state-1","type":"get_state"})");
  ASSERT_TRUE(r) << r.error().message;
  auto resp = w.events->wait_frame("response", "get_state-1");
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["success"], true);
  EXPECT_EQ((*resp)["data"]["model"]["id"], "standin-1");

  // The write succeeds although the request is not supported; the refusal comes back as a response
  // with the same id.
  r = agent::brel_write(w.registry, "rt", R"({"id":"nope-2","type":"speech_download"})");
  ASSERT_TRUE(r);
  auto refused = w.events->wait_frame("response", "nope-2");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["success"], false);
  EXPECT_TRUE((*refused)["error"].is_string());
}

TEST(BrelWrite, Failures) {
  World w;
  auto r = agent::brel_write(w.registry, "none", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "processo 'none' não existe");

  ASSERT_GT(w.spawn_ready("w"), 0);
  auto agent = w.registry.find("w");
  // Input closed by a stop racing with the write.
  {
    std::lock_guard lock(agent->stdin_mu);
    agent->stdin_fd.reset();
  }
  // The entry still exists but its input is closed, which gives a different error from an unknown
  // id.
  r = agent::brel_write(w.registry, "w", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stdin já fechado");
  ASSERT_TRUE(w.events->wait_exit());

  // The agent has already ended, yet its entry remains until a stop removes it; only then is the
  // id unknown again.
  agent::brel_kill(w.registry, "w");
  r = agent::brel_write(w.registry, "w", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "processo 'w' não existe");
}

TEST(BrelWrite, WritingToAnEndedAgentIsTheBrokenPipeError) {
  World w;
  w.env.set("BREL_STANDIN_FLOOD", "1");  // one line, then it exits
  ASSERT_TRUE(w.spawn("dead"));
  ASSERT_TRUE(w.events->wait_exit());
  // The entry and the write end of the pipe are still there after the exit, but nobody reads the
  // other end, so the error comes from the system and not from the registry.
  auto r = agent::brel_write(w.registry, "dead", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
}

// Stops run on a thread of their own so that a stop that never returns fails
// the test at a hang guard instead of holding the whole run.
constexpr auto kStopHangGuard = std::chrono::seconds(30);

// Runs `stop` and waits for it up to the hang guard; past it, kills
// `holder` (when not 0), which lets the stop return, and gives false.
template <class F>
bool stops_in_time(F stop, pid_t holder) {
  // The future of std::async waits in its destructor until the task is done. Returning false is
  // therefore possible only once `stop` returns, and that is why `holder` is killed first.
  auto done = std::async(std::launch::async, std::move(stop));
  if (done.wait_for(kStopHangGuard) == std::future_status::ready) return true;
  if (holder > 0) ::kill(holder, SIGKILL);
  return false;
}

// A fixture agent: the ready frame, then `after_ready` (a shell script).
std::string fixture_agent(World& w, const std::string& name, const std::string& after_ready) {
  // The ready line comes before `after_ready`, so spawn_ready() works with such an agent however
  // it behaves afterwards.
  auto script = w.tmp / name;
  kestrun_test::write_file(script, "#!/bin/sh\necho '{\"type\":\"ready\"}'\n" + after_ready + "\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

// Call it only after wait_exit(). With no exit message it returns null, and reading ["code"] from
// that gives null too, which looks just like an agent that was killed.
json exit_of(Collector& events) {
  for (auto& e : events.snapshot())
    if (e["type"] == "exit") return e;
  return nullptr;
}

// A zombie counts as gone: an orphaned process is collected by whatever inherited it, at a time
// this test does not control.
bool wait_gone(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kStopHangGuard;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked once more, so a process that ended right at the deadline still counts.
  return process_gone(pid);
}

TEST(BrelKill, AnAgentIgnoringEndOfInputIsKilledAfterTheGraceWithItsGroup) {
  World w;
  w.env.set("BREL_STANDIN_IGNORE_EOF", "1")
      .set("BREL_STANDIN_GRANDCHILD", (w.tmp / "grandchild.pid").string());
  const pid_t pid = w.spawn_ready("stubborn");
  ASSERT_GT(pid, 0);
  pid_t grandchild = wait_pid_file(w.tmp, "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  // Confirms that it is alive now, so that its absence later can be put down to the stop.
  EXPECT_FALSE(process_gone(grandchild));

  auto start = std::chrono::steady_clock::now();
  // The last argument is the grace in seconds, shortened here to 1.
  if (!stops_in_time([&] { agent::brel_kill(w.registry, "stubborn", 1); }, pid))
    FAIL() << "the stop never returned";
  // The grace is waited in full (a lower bound only: a busy machine is slower).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(w.registry.size(), 0u);
  ASSERT_TRUE(w.events->wait_exit());
  EXPECT_TRUE(exit_of(*w.events)["code"].is_null()) << "killed, not ended by itself";
  EXPECT_TRUE(wait_gone(grandchild));
  agent::brel_kill(w.registry, "stubborn");  // unknown now: nothing happens
}

TEST(BrelKill, AnAgentEndingWithinTheGraceKeepsItsOwnCode) {
  World w;
  // cat reads until its input is closed and then the script exits with 7, so that code can only
  // appear if the agent was allowed to finish.
  w.env.set("KESTRUN_BREL_PATH", fixture_agent(w, "polite-brel", "cat >/dev/null\nexit 7"));
  const pid_t pid = w.spawn_ready("polite");
  ASSERT_GT(pid, 0);
  // A grace far past the hang guard: returning at all means the stop saw the
  // exit instead of waiting the grace out.
  if (!stops_in_time([&] { agent::brel_kill(w.registry, "polite", 3600); }, pid))
    FAIL() << "the stop waited for the grace although the agent had ended";
  ASSERT_TRUE(w.events->wait_exit());
  EXPECT_EQ(exit_of(*w.events)["code"], 7);
}

TEST(BrelKill, TheCommandGivesAStubbornAgentThreeSeconds) {
  World w;
  w.env.set("BREL_STANDIN_IGNORE_EOF", "1");
  const pid_t pid = w.spawn_ready("stubborn");
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  if (!stops_in_time([&] { agent::brel_kill(w.registry, "stubborn"); }, pid))
    FAIL() << "the stop never returned";
  // Measures against the constant, while the next check pins the constant itself to 3; either
  // alone would let the real waiting time change unnoticed.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(agent::kKillGraceSeconds));
  EXPECT_EQ(agent::kKillGraceSeconds, 3u);
  ASSERT_TRUE(w.events->wait_exit());
  EXPECT_TRUE(exit_of(*w.events)["code"].is_null());
}

TEST(BrelKill, AnAgentThatEndedFirstKeepsItsGroupIdUntilTheGroupIsKilled) {
  World w;
  w.env.set("BREL_STANDIN_FLOOD", "1")
      .set("BREL_STANDIN_GRANDCHILD", (w.tmp / "grandchild.pid").string());
  auto r = w.spawn("early");
  ASSERT_TRUE(r);
  const pid_t pid = (*r)["pid"].get<pid_t>();
  ASSERT_TRUE(w.events->wait_exit());
  pid_t grandchild = wait_pid_file(w.tmp, "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  // The exit was reported, yet the agent's pid is still held, so its number
  // cannot name another process group yet.
  EXPECT_EQ(process_state(pid), 'Z');
  EXPECT_EQ(exit_of(*w.events)["code"], 0);

  // An ended agent is not given its grace.
  if (!stops_in_time([&] { agent::brel_kill(w.registry, "early", 3600); }, grandchild))
    FAIL() << "the stop waited for the grace of an agent that had ended";
  // '-' means that the pid no longer exists at all, so the zombie seen above has been collected.
  EXPECT_EQ(process_state(pid), '-');  // released once the group was signalled
  EXPECT_TRUE(wait_gone(grandchild));
}

TEST(BrelKill, AWriteStuckInAFullPipeDoesNotHoldUpTheStop) {
  World w;
  // A fixture agent that never reads its input.
  w.env.set("KESTRUN_BREL_PATH", fixture_agent(w, "deaf-brel", "exec sleep 1000"));
  const pid_t pid = w.spawn_ready("deaf");
  ASSERT_GT(pid, 0);
  auto agent = w.registry.find("deaf");
  ASSERT_TRUE(agent);
  // Carries the writer's result to this thread and also lets the test ask whether the write has
  // returned, without joining the thread.
  std::promise<kestrun::CmdResult<void>> written;
  auto result = written.get_future();
  // Far more than a pipe holds: the write blocks inside the pipe, holding the
  // agent's input lock.
  std::thread writer(
      [&] { written.set_value(agent::brel_write(w.registry, "deaf", std::string(4 << 20, 'x'))); });
  // The stop must start only once the writer holds the lock.
  bool held = false;
  for (auto deadline = std::chrono::steady_clock::now() + kStopHangGuard;
       !held && std::chrono::steady_clock::now() < deadline;) {
    // Getting the lock means the writer does not have it yet, so it is given back at once and
    // tried again after a short pause.
    if (agent->stdin_mu.try_lock()) {
      agent->stdin_mu.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      held = true;
    }
  }
  ASSERT_TRUE(held) << "the writer never took the input lock";
  // The write has not returned, so the lock was found taken while the write was still blocked.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Killing the agent frees the writer, and so the stop.
  if (!stops_in_time([&] { agent::brel_kill_all(w.registry); }, pid)) {
    // FAIL leaves the function, and destroying a thread that was not joined ends the program. The
    // agent has been killed by now, so the write returns and the join can finish.
    writer.join();
    FAIL() << "the stop waited for the stuck write";
  }
  ASSERT_EQ(result.wait_for(kStopHangGuard), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
  writer.join();
}

TEST(BrelKill, KillAllEndsEveryAgentAtOnce) {
  World w;
  // Agents that end by themselves two seconds after their input closes, with
  // code 7: within any grace, they would report that code. Stopped at once,
  // they are killed first and report none.
  w.env.set("KESTRUN_BREL_PATH",
            fixture_agent(w, "lingering-brel", "cat >/dev/null\nsleep 2\nexit 7"));
  ASSERT_TRUE(w.spawn("a"));
  ASSERT_TRUE(w.spawn("b"));
  ASSERT_TRUE(w.events->wait([](const std::vector<json>& m) {
    // Counts both ready lines on the shared collector. wait_frame("ready") would already be
    // content with one, and the other agent might not have started its script yet.
    int ready = 0;
    for (auto& e : m) ready += e["type"] == "stdout";
    return ready == 2;
  }));
  // No holder is given, because two agents are being stopped and neither alone could free the
  // stop.
  ASSERT_TRUE(stops_in_time([&] { agent::brel_kill_all(w.registry); }, 0));
  EXPECT_EQ(w.registry.size(), 0u);
  ASSERT_TRUE(w.events->wait([](const std::vector<json>& m) {
    // wait_exit() would return on the first exit; the checks below need both.
    int exits = 0;
    for (auto& e : m) exits += e["type"] == "exit";
    return exits == 2;
  }));
  for (auto& e : w.events->snapshot()) {
    if (e["type"] == "exit") {
      EXPECT_TRUE(e["code"].is_null()) << e;
    }
  }
  agent::brel_kill_all(w.registry);  // nothing recorded: nothing happens
}

// ---- One-shot runs ------------------------------------------------------

TEST(BrelCli, OnlyTheUsageCommandLinesAreAccepted) {
  World w;
  // A command line that got past the check would fail with the "not found" message instead, so the
  // expected text proves that the arguments are judged first.
  w.env.set("KESTRUN_BREL_PATH", (w.tmp / "missing").string());  // never reached
  const std::vector<std::vector<std::string>> refused = {
      {}, {"usage", "--json", "x"}, {"--json", "usage"}, {"Usage"}, {"login"}};
  for (const auto& args : refused) {
    auto r = agent::brel_cli(args, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    std::string joined;
    // Rebuilds the command line as the message quotes it, with spaces only between the arguments.
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    EXPECT_EQ(r.error().message,
              "'" + joined + "' não é um comando do app; ele usa: brel usage --json");
  }
}

TEST(BrelCli, RunsUsageAndReportsCodeAndOutputs) {
  World w;
  auto r = agent::brel_cli({"usage", "--json"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> keys;
  for (auto& [k, _] : r->items()) keys.push_back(k);
  // The order counts too: an object that sorted its keys would list stderr before stdout.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "stdout", "stderr"}));
  EXPECT_EQ((*r)["code"], 0);
  auto report = json::parse((*r)["stdout"].get<std::string>());
  EXPECT_EQ(report["agentDir"], (w.tmp / "config" / "agent").string());

  // A non-zero status is not an error of the call: the code and the error output are returned as
  // data.
  w.env.set("BREL_STANDIN_EXIT_CODE", "3").set("BREL_STANDIN_STDERR_TEXT", "aviso\n");
  r = agent::brel_cli({"usage"}, w.cwd, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["code"], 3);
  EXPECT_EQ((*r)["stderr"], "aviso\n");

  w.env.set("BREL_STANDIN_SLEEP_MS", "5000");
  r = agent::brel_cli({"usage"}, std::nullopt, 1500);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "comando excedeu o tempo limite de 1500 ms");

  r = agent::brel_cli({"usage"}, (w.tmp / "gone").string(), std::nullopt);
  ASSERT_FALSE(r);
  // Only the beginning is compared, since what follows is the reason for the failed start.
  EXPECT_EQ(
      r.error().message.rfind("falha ao iniciar " + kestrun_test::brel_standin_path() + ": ", 0),
      0u)
      << r.error().message;
}

TEST(BrelInfo, VersionAndSemver) {
  struct Case {
    const char* printed;
    std::optional<std::string> version;
    std::optional<std::string> semver;
  };
  // The version is the printed text trimmed at both ends, also of the Unicode spaces C2 A0 and E3
  // 80 80. The semver is the first run of digits and dots: "v10.0.0-rc1" gives 10.0.0 because "-"
  // ends the run, the 7 in "(build 7)" is never reached, and "2.0." keeps its final dot.
  const Case cases[] = {
      {"  brel 1.4.2 (build 7)\n", "brel 1.4.2 (build 7)", "1.4.2"},
      {"v10.0.0-rc1", "v10.0.0-rc1", "10.0.0"},
      {"2.0.", "2.0.", "2.0."},
      {"no digits here\n", "no digits here", std::nullopt},
      {"", "", std::nullopt},
      {"\xC2\xA0"
       "3.1\xE3\x80\x80",
       "3.1", "3.1"},
  };
  for (const auto& c : cases) {
    World w;
    w.env.set("BREL_STANDIN_VERSION", c.printed);
    auto info = agent::brel_info();
    EXPECT_EQ(info["path"], kestrun_test::brel_standin_path());
    EXPECT_EQ(info["version"], json(*c.version)) << c.printed;
    // Without digits the key is still present, with the value null.
    EXPECT_EQ(info["semver"], c.semver ? json(*c.semver) : json(nullptr)) << c.printed;
    EXPECT_EQ(info["agentDir"], (w.tmp / "config" / "agent").string());
    // On success there is no `error` key at all, so its presence alone marks a failure.
    EXPECT_FALSE(info.contains("error"));
  }
}

TEST(BrelInfo, FailuresGoIntoError) {
  World w;
  w.env.set("BREL_STANDIN_EXIT_CODE", "1").set("BREL_STANDIN_STDERR_TEXT", "quebrou\n");
  auto info = agent::brel_info();
  EXPECT_TRUE(info["version"].is_null());
  EXPECT_TRUE(info["semver"].is_null());
  // The message joins the exit status with the error output, from which the final line break is
  // trimmed.
  EXPECT_EQ(info["error"], "brel --version saiu com Some(1): quebrou");

  w.env.set("KESTRUN_BREL_PATH", "");
  info = agent::brel_info();
  std::vector<std::string> keys;
  for (auto& [k, _] : info.items()) keys.push_back(k);
  // On failure `version` and `semver` stay in the object as null, and `error` is added after the
  // usual keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "version", "semver", "agentDir", "error"}));
  EXPECT_TRUE(info["path"].is_null());
  EXPECT_EQ(info["error"], agent::not_found_message());
}

// ---- Through the dispatcher -----------------------------------------------

TEST(BrelCommands, SpawnWriteAndKillByName) {
  World w;
  // The dispatcher works on its own states: w.registry is not handed to it, so an agent started by
  // name does not appear there. World provides only the environment, the folder and the collector.
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  kestrun::commands::register_managed_states(*states);
  auto d = kestrun::commands::Dispatcher::with_all_commands(
      kestrun::commands::make_context(states, nullptr));
  auto events = w.events;
  // Returns a channel for whatever id is asked and sends all of them to the same collector. The
  // shared pointer is captured by value, so the collector lives as long as this function object.
  auto channels = [events](uint64_t id) -> std::optional<kestrun::shell::Channel> {
    return kestrun::shell::Channel(id, 0, events);
  };
  // A channel is passed as an object holding its number, here 5, which the resolver above turns
  // into a Channel.
  json args = {{"procId", "p"},
               {"cwd", w.cwd},
               {"extraArgs", nullptr},
               {"onEvent", {{"__kestrunChannel", 5}}}};
  auto a = kestrun_test::invoke(*d, "brel_spawn", kestrun::shell::CallBody::json(args), channels);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(json::parse(a.text)["pid"].is_number());
  ASSERT_TRUE(w.events->wait_frame("ready"));

  // `line` is a JSON text inside a JSON string, so its quotes are escaped once more; the agent
  // receives the unescaped request.
  a = kestrun_test::invoke_json(
      *d, "brel_write", R"({"procId": "p", "line": "{\"id\":\"a-1\",\"type\":\"abort\"}"})");
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(w.events->wait_frame("response", "a-1"));

  // The folder exists, but "-x" is not an accepted argument. The failure has to come back as a
  // reply that is not ok.
  a = kestrun_test::invoke_json(*d, "brel_spawn",
                                R"({"procId": "q", "cwd": "/", "extraArgs": ["-x"],
                                    "onEvent": {"__kestrunChannel": 6}})");
  EXPECT_FALSE(a.ok);
  a = kestrun_test::invoke_json(*d, "brel_kill", R"({"procId": "p"})");
  EXPECT_TRUE(a.ok);
  // A command without a result answers with the JSON text null, not with an empty body.
  EXPECT_EQ(a.text, "null");
  EXPECT_TRUE(w.events->wait_exit());
}
