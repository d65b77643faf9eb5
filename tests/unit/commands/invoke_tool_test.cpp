// kestrun-invoke run as a program, the way scripts and benchmarks use it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "unit/support/test_dirs.hpp"
#include "unit/support/test_env.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the kestrun-invoke program as a child process and checks what it prints, by two routes.
// One-shot calls go through a shell line and yield an exit code and captured output. The `--stdio`
// sessions go over a pair of pipes, where a step's request lines are written only after the
// previous step's expected texts have been read. Replies and channel lines can arrive interleaved,
// so tests that expect several lines sort them by id, channel or event before comparing, often
// byte for byte. Settings reach the program through the environment it inherits.
struct Run {
  int code = -1;
  std::string out;
};

// Runs a shell command line and captures its standard output.
Run run(const std::string& cmdline) {
  Run r;
  FILE* p = ::popen(cmdline.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  // A shell that did not exit normally leaves -1, the same value as one that never started. A
  // command the shell cannot find gives 127 instead.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string tool() {
  return kestrun_test::test_binary_dir() + "/programs/kestrun-invoke/kestrun-invoke";
}

// Request lines for `kestrun-invoke --stdio`, and the texts to wait for
// before the next step's lines are written.
struct StdioStep {
  // One or more request lines joined by newlines, without the final newline, which is added when
  // the step is written.
  std::string requests;
  // These may appear in any order, but all must turn up in output read after the step began. An
  // empty list means the step does not wait.
  std::vector<std::string> lasts;
};

// Runs `kestrun-invoke --stdio` through the steps in turn, reading its output
// until every text of a step's `lasts` has come after its lines (or 60 s
// have passed), then ends its input.
std::string stdio_in_turn(const std::vector<StdioStep>& steps) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  // Built before the fork, so the child has only system calls left to make before it becomes the
  // tool.
  const std::string path = tool();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The child must drop its own copy of the input's write end, or it would never see its input
    // end when the parent closes its side. The parent likewise closes the output's write end, so
    // that its reads can finish.
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    ::execl(path.c_str(), path.c_str(), "--stdio", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string text;
  // One deadline covers all steps together, not each step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[65536];
  bool all_seen = true;
  for (const StdioStep& step : steps) {
    const std::string line = step.requests + "\n";
    if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    // Only the new bytes (and a marker's length before them) are searched.
    const std::vector<std::string>& lasts = step.lasts;
    std::vector<bool> seen(lasts.size(), false);
    auto step_seen = [&] { return std::find(seen.begin(), seen.end(), false) == seen.end(); };
    const std::size_t step_from = text.size();
    auto look = [&](std::size_t from) {
      for (std::size_t i = 0; i < lasts.size(); ++i) {
        // Starting a marker's length early finds a marker split between two reads: with 4096 bytes
        // already held and a marker of 10, the search starts at 4086. The clamp to `step_from`
        // keeps text read during an earlier step from satisfying this one.
        std::size_t start = from > lasts[i].size() ? from - lasts[i].size() : 0;
        start = std::max(start, step_from);
        if (!seen[i]) seen[i] = text.find(lasts[i], start) != std::string::npos;
      }
    };
    while (!step_seen() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // The wait is at most a second at a time, so a silent program still lets the loop look at
      // the deadline. An interrupted poll takes the same path and tries again.
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of output leaves only the read loop. The step then counts as unseen unless its last
      // marker had already come.
      if (n <= 0) break;
      const std::size_t from = text.size();
      text.append(buf, static_cast<std::size_t>(n));
      look(from);
    }
    all_seen = step_seen();
    if (!all_seen) break;
  }
  // A program that missed a marker may be stuck, and the drain and `waitpid` below would then wait
  // on it forever. After a full run it is left to finish by itself once its input closes.
  if (!all_seen) ::kill(pid, SIGKILL);
  ::close(in[1]);
  // The rest is drained before waiting for the exit: a child blocked on a full pipe could never
  // exit.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// The same with every request line at once.
std::string stdio_until_all(const std::string& requests, const std::vector<std::string>& lasts) {
  return stdio_in_turn({{requests, lasts}});
}

std::string stdio_until(const std::string& request, const std::string& last) {
  return stdio_until_all(request, {last});
}

}  // namespace

TEST(KestrunInvoke, PrintsBrelPathsInOrder) {
  fs::path home = fs::temp_directory_path() / ("kestrun-invoke-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  // The inherited settings are cleared and HOME points to a fresh directory, so the caller's own
  // configuration cannot change the paths.
  auto r = run("env -u KESTRUN_CONFIG_DIR -u XDG_DATA_HOME HOME=" + home.string() +
               " KESTRUN_AGENT_DIR=/tmp/a " + tool() + " brel_paths '{}'");
  EXPECT_EQ(r.code, 0);
  // `ordered_json` keeps the keys as printed. The plain `json` type sorts them, which would hide a
  // wrong order.
  auto v = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"home", "agentDir", "sessionsDir", "configYml",
                                            "userMcpJson", "appDataDir", "chatRoot"}));
  EXPECT_EQ(v["agentDir"], "/tmp/a");
  EXPECT_EQ(v["sessionsDir"], "/tmp/a/sessions");
  fs::remove_all(home);
}

TEST(KestrunInvoke, HelpAsAWordGivesTheHelpOfTheSwitch) {
  auto asked = run(tool() + " --help");
  // Standard error is merged in here but not for the switch, so equality also shows that the word
  // form writes nothing extra there.
  auto word = run(tool() + " help 2>&1");
  EXPECT_EQ(word.code, 0);
  EXPECT_EQ(word.out, asked.out);
  EXPECT_NE(word.out.find("usage: kestrun-invoke"), std::string::npos);
}

TEST(KestrunInvoke, ErrorsGoToStandardErrorWithExitCodeOne) {
  auto refused = run(tool() + " remote_mode_set '{\"mode\": \"LAN\"}' 2>&1");
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "modo desconhecido: LAN\n");
  auto unknown = run(tool() + " STATS_GET 2>&1");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Command STATS_GET not found\n");
  // Here standard error is thrown away instead of merged, to show that a refused call leaves
  // standard output empty.
  auto bad = run(tool() + " remote_respond '{\"id\": 1.5}' 2>/dev/null");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
}

TEST(KestrunInvoke, StdioAnswersEachRequestAsALine) {
  fs::path in = fs::temp_directory_path() / ("kestrun-invoke-in-" + std::to_string(::getpid()));
  {
    std::ofstream f(in);
    f << R"({"id": 1, "cmd": "notify_caps"})"
      << "\n"
      << R"({"id": "b", "cmd": "remote_pair_answer", "args": {"id": 1}})"
      << "\n"
      << R"({"id": 3, "cmd": "log_append", "raw": "linha"})"
      << "\n"
      << R"({"id": 4, "cmd": "nada"})"
      << "\n"
      << "not json\n";
  }
  auto r = run(tool() + " --stdio < " + in.string());
  fs::remove(in);
  EXPECT_EQ(r.code, 0);
  std::map<std::string, nlohmann::json> by_id;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line);
    // Keys are the id's JSON text, so the number 1 is found under `1` and the string b under `"b"`
    // with its quotes. Two answers with one id would collapse into one entry and fail the count of
    // five.
    by_id[v["id"].dump()] = v;
  }
  ASSERT_EQ(by_id.size(), 5u) << r.out;
  EXPECT_EQ(by_id["1"], nlohmann::json::parse(R"({"id":1,"ok":true,"value":{"banner":true}})"));
  EXPECT_EQ(by_id["\"b\""]["error"],
            "invalid args `allow` for command `remote_pair_answer`: command remote_pair_answer "
            "missing required key allow");
  EXPECT_EQ(by_id["3"], nlohmann::json::parse(R"({"id":3,"ok":true,"value":null})"));
  EXPECT_EQ(by_id["4"]["error"], "Command nada not found");
  // A line that cannot be parsed has no id to echo, so its answer carries null. It does not stop
  // the run, which still exits with 0.
  EXPECT_EQ(by_id["null"]["ok"], false);
}

TEST(KestrunInvoke, StdioAnswersALineNestedWithoutEndAndCarriesOn) {
  const std::size_t depth = 100'000;
  // The nesting sits in the id, so the answer cannot echo it and comes back under null. The
  // ordinary request after it shows that the program is still serving.
  const std::string deep = R"({"id": )" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(, "cmd": "notify_caps"})";
  const std::string later = R"({"id": 2, "cmd": "notify_caps"})";
  auto out = stdio_until_all(deep + "\n" + later, {R"("id":2,)", R"("id":null,)"});
  std::istringstream lines(out);
  std::string line;
  std::map<std::string, nlohmann::json> by_id;
  while (std::getline(lines, line)) {
    auto v = nlohmann::json::parse(line);
    by_id[v["id"].dump()] = v;
  }
  ASSERT_EQ(by_id.size(), 2u) << out.substr(0, 400);
  EXPECT_EQ(by_id["null"]["ok"], false);
  EXPECT_TRUE(by_id["null"]["error"].get<std::string>().starts_with("invalid request line: "))
      << by_id["null"];
  EXPECT_EQ(by_id["2"], nlohmann::json::parse(R"({"id":2,"ok":true,"value":{"banner":true}})"));
}

TEST(KestrunInvoke, BrelPathsWithoutAnyHomeFails) {
  // Needs a user without a password-database entry, which only root can become.
  if (::geteuid() != 0 || ::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  auto r =
      run("cd / && env -u KESTRUN_CONFIG_DIR HOME= setpriv --reuid=54321 --regid=54321 "
          "--clear-groups " +
          tool() + " brel_paths 2>&1");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "diretório home desconhecido\n");
}

// A flood of agent output leaves the runner in batches: every line still
// comes whole, byte for byte and in the agent's order, the pieces of a long
// line before it, and the exit last.
TEST(KestrunInvoke, StdioRelaysAnAgentsFloodInOrderByteForByte) {
  kestrun_test::TempDir tmp;
  kestrun_test::ScopedEnv env;
  // The long line is made of quotes because each takes two bytes once escaped, which shows that
  // parts are cut by escaped size. The flood is 5,000 lines of 100 bytes, newline included.
  env.set("KESTRUN_BREL_PATH", kestrun_test::brel_standin_path())
      .set("KESTRUN_CONFIG_DIR", (tmp / "config").string())
      .set("BREL_STANDIN_LONG_LINE", "20000")
      .set("BREL_STANDIN_LONG_LINE_CHAR", "\"")
      .set("BREL_STANDIN_FLOOD", "5000")
      .set("BREL_STANDIN_FLOOD_SIZE", "100")
      .set("BREL_STANDIN_EXIT_CODE", "0");
  // The exit is the channel's last line, so once it has been read the whole flood has been too.
  const std::string exit_line = R"({"channel":7,"message":{"type":"exit","code":0}})";
  const std::string out =
      stdio_until(R"({"id":1,"cmd":"brel_spawn","args":{"procId":"flood","cwd":")" +
                      tmp.path().string() + R"(","onEvent":{"__kestrunChannel":7}}})",
                  exit_line);

  // The spawn's answer may come anywhere among the channel's lines.
  std::string channel;
  std::istringstream lines(out);
  std::string line;
  int answers = 0;
  while (std::getline(lines, line)) {
    // The pid differs from run to run, so only the start of the answer is matched, and the line is
    // kept out of the byte comparison.
    if (line.starts_with(R"({"id":1,"ok":true,"value":{"pid":)")) {
      ++answers;
      continue;
    }
    channel += line + "\n";
  }
  EXPECT_EQ(answers, 1);
  // The ready frame is only recognised, then removed, so the exact comparison starts at the long
  // line. Its quotes are escaped because the agent's JSON travels inside a JSON string.
  const std::string first = channel.substr(0, channel.find('\n'));
  ASSERT_TRUE(first.starts_with(R"({"channel":7,"message":{"type":"stdout","line":"{)") &&
              first.find(R"(\"ready\")") != std::string::npos)
      << channel.substr(0, 200);
  channel.erase(0, channel.find('\n') + 1);

  // 20,000 quotes weigh 40,000 escaped: five parts of 3,800, then 1,000.
  std::string expected;
  auto quotes = [](std::size_t n) {
    std::string q;
    for (std::size_t i = 0; i < n; ++i) q += "\\\"";
    return q;
  };
  for (int i = 0; i < 5; ++i) {
    // Each part holds 3,800 quotes, or 7,600 bytes escaped. Five parts take 19,000 of the 20,000,
    // and the remaining 1,000 end the line as an ordinary stdout message.
    expected += R"({"channel":7,"message":{"type":"part","text":")" + quotes(3800) + "\"}}\n";
  }
  expected += R"({"channel":7,"message":{"type":"stdout","line":")" + quotes(1000) + "\"}}\n";
  std::string flood_line;
  // 99 letters and the newline make the configured 100 bytes.
  for (int i = 0; i < 99; ++i) flood_line += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 5000; ++i) {
    expected += R"({"channel":7,"message":{"type":"stdout","line":")" + flood_line + "\"}}\n";
  }
  expected += exit_line + "\n";
  EXPECT_EQ(channel.size(), expected.size());
  // Compared as a plain truth value, so a failure reports the first differing byte instead of
  // printing hundreds of kilobytes twice. The four-iterator `mismatch` stays in bounds when the
  // lengths differ.
  EXPECT_TRUE(channel == expected)
      << "first difference at byte "
      << std::mismatch(channel.begin(), channel.end(), expected.begin(), expected.end()).first -
             channel.begin();
}

// Two agents flooding long lines at once: their lines meet only whole, and
// each channel keeps its agent's order byte for byte, whether a batch went
// out from its own reader or waited while the other one was being written.
TEST(KestrunInvoke, StdioKeepsTwoFloodsOfLongLinesWholeAndInOrder) {
  kestrun_test::TempDir tmp;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_BREL_PATH", kestrun_test::brel_standin_path())
      .set("KESTRUN_CONFIG_DIR", (tmp / "config").string())
      .set("BREL_STANDIN_FLOOD", "150")
      .set("BREL_STANDIN_FLOOD_SIZE", "20000")
      .set("BREL_STANDIN_EXIT_CODE", "0");
  // Request ids 1 and 2 go with channels 3 and 4, so a line labelled with the request's id instead
  // of its channel would be caught.
  auto spawn = [&](int id, int channel) {
    return R"({"id":)" + std::to_string(id) + R"(,"cmd":"brel_spawn","args":{"procId":"p)" +
           std::to_string(id) + R"(","cwd":")" + tmp.path().string() +
           R"(","onEvent":{"__kestrunChannel":)" + std::to_string(channel) + "}}}";
  };
  auto exit_line = [](int channel) {
    return R"({"channel":)" + std::to_string(channel) + R"(,"message":{"type":"exit","code":0}})";
  };
  // Both spawns are sent in one write, without waiting for the first answer, so that the floods
  // can overlap.
  const std::string out =
      stdio_until_all(spawn(1, 3) + "\n" + spawn(2, 4), {exit_line(3), exit_line(4)});

  // A flood line is 19,999 letters: two parts of 7,600, then the rest.
  std::string letters;
  for (int i = 0; i < 19999; ++i) letters += static_cast<char>('a' + i % 26);
  std::map<int, std::string> channels;
  std::istringstream lines(out);
  std::string line;
  int answers = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with(R"({"id":)")) {
      ++answers;
      continue;
    }
    // A fragment of a torn line starts with neither prefix, gets 0 and stops the test.
    const int channel = line.starts_with(R"({"channel":3,)")   ? 3
                        : line.starts_with(R"({"channel":4,)") ? 4
                                                               : 0;
    ASSERT_NE(channel, 0) << line.substr(0, 80);
    channels[channel] += line + "\n";
  }
  EXPECT_EQ(answers, 2);
  for (int channel : {3, 4}) {
    std::string& got = channels[channel];
    const std::string head = R"({"channel":)" + std::to_string(channel) + R"(,"message":)";
    ASSERT_TRUE(got.starts_with(head + R"({"type":"stdout","line":"{)")) << channel;
    got.erase(0, got.find('\n') + 1);  // the ready frame
    std::string expected;
    for (int i = 0; i < 150; ++i) {
      // The parts are 7,600, 7,600 and 4,799 letters, 19,999 in all. They begin with a, i and q,
      // since 7,600 and 15,200 leave 8 and 16 when divided by 26, so swapped parts would not
      // match.
      expected += head + R"({"type":"part","text":")" + letters.substr(0, 7600) + "\"}}\n";
      expected += head + R"({"type":"part","text":")" + letters.substr(7600, 7600) + "\"}}\n";
      expected += head + R"({"type":"stdout","line":")" + letters.substr(15200) + "\"}}\n";
    }
    expected += exit_line(channel) + "\n";
    EXPECT_EQ(got.size(), expected.size()) << channel;
    EXPECT_TRUE(got == expected)
        << channel << ": first difference at byte "
        << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
               got.begin();
  }
}

// Each call keeps its arguments' text as sent, as in one-call mode: a
// notification comes back with its keys in the order given, and a choice
// that names a member twice is refused, not merged.
TEST(KestrunInvoke, StdioKeepsEachCallsArgumentsAsSent) {
  kestrun_test::TempDir tmp;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_CONFIG_DIR", (tmp / "config").string()).set("HOME", tmp.path().string());
  // Neither the item's keys nor those in `meta` are in alphabetical order, so a pass through a
  // sorting JSON object would show.
  const std::string item = R"({"title":"t","id":"z","meta":{"b":1,"a":2},"key":"k"})";
  // The push yields two lines, its answer and the change event, so three texts are awaited for two
  // requests.
  const std::string out = stdio_until_all(
      R"({"id":1,"cmd":"notify_push","args":{"item":)" + item + R"(,"theme":null}})" + "\n" +
          R"({"id":2,"cmd":"import_files","args":{"choice":{"chats":["a"],"chats":["b"]}}})",
      {R"({"id":1,)", R"({"id":2,)", R"({"event":"notify-changed")"});
  std::map<std::string, std::string> lines;
  std::istringstream read(out);
  for (std::string line; std::getline(read, line);) {
    // The key is everything before the first comma, such as `{"id":1` or
    // `{"event":"notify-changed"`. A later line with the same start replaces the earlier one.
    lines[line.substr(0, line.find_first_of(",", 1))] = line;
  }
  EXPECT_EQ(lines[R"({"id":1)"], R"({"id":1,"ok":true,"value":null})") << out;
  EXPECT_EQ(lines[R"({"event":"notify-changed")"],
            R"({"event":"notify-changed","window":"notify","payload":{"items":[)" + item +
                R"(],"theme":null}})");
  EXPECT_EQ(lines[R"({"id":2)"],
            R"({"id":2,"ok":false,"error":"invalid args `choice` for command `import_files`: )"
            R"(duplicate field `chats`"})");
}

// The notification centre hands the theme and a command on with their keys
// in the order given, through --stdio and through one call.
TEST(KestrunInvoke, NotifyThemeAndCommandKeepTheirKeyOrder) {
  kestrun_test::TempDir tmp;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_CONFIG_DIR", (tmp / "config").string()).set("HOME", tmp.path().string());
  const std::string theme = R"({"mode":"dark","accent":"#ff0"})";
  const std::string command = R"({"id":"z","op":"snooze","minutes":5})";
  const std::string push = R"({"item":{"id":"z"},"theme":)" + theme + "}";
  // The push must be answered before the second step goes out, because the list and the command
  // both depend on the item and theme it stored.
  const std::string out = stdio_in_turn({
      {R"({"id":1,"cmd":"notify_push","args":)" + push + "}", {R"({"id":1,)"}},
      {R"({"id":2,"cmd":"notify_list"})"
       "\n"
       R"({"id":3,"cmd":"notify_command","args":{"command":)" +
           command + "}}",
       {R"({"id":2,)", R"({"id":3,)", R"({"event":"notify-command")"}},
  });
  std::map<std::string, std::string> lines;
  std::istringstream read(out);
  for (std::string line; std::getline(read, line);) {
    lines[line.substr(0, line.find_first_of(",", 1))] = line;
  }
  EXPECT_EQ(lines[R"({"id":2)"],
            R"({"id":2,"ok":true,"value":{"items":[{"id":"z"}],"theme":)" + theme + "}}")
      << out;
  EXPECT_EQ(lines[R"({"id":3)"], R"({"id":3,"ok":true,"value":null})") << out;
  // The command names only the id z. The event sent to the main window adds the pushed item with
  // that id, and keeps `op` before `minutes`, which sorting would reverse.
  EXPECT_EQ(lines[R"({"event":"notify-command")"],
            R"({"event":"notify-command","window":"main","payload":{"command":)" + command +
                R"(,"item":{"id":"z"}}})");

  // The single quotes carry the JSON through the shell unchanged, which works because the text has
  // no single quote of its own.
  auto one = run(tool() + " notify_push '" + push + "' 2>&1");
  EXPECT_EQ(one.code, 0) << one.out;
  // The event is searched for within the merged output, since the call may print other lines
  // around it.
  EXPECT_NE(
      one.out.find(
          R"({"event":"notify-changed","window":"notify","payload":{"items":[{"id":"z"}],"theme":)" +
          theme + "}}"),
      std::string::npos)
      << one.out;
}
