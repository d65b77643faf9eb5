/*
 * Checks folder watching on real changes: tests alter files in a temporary folder and compare the
 * JSON messages that arrive through a channel. The fixture owns the folder, the watch registry and
 * a collecting sink; a test usually starts a watch, makes changes and calls settle(), which uses
 * marker folders to learn when everything earlier has been reported. Messages come in on a watch's
 * own thread, so the sink keeps them under a lock, and the end of a watch is seen by polling the
 * count of live watchers. Grouping raw events into messages is checked apart, on hand-made events
 * without a file system.
 */
#include "src/workspace/folder_watches.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::workspace;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Collects channel messages; `gone` makes it answer as a reloaded page does.
struct CollectingSink : kestrun::shell::ChannelSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> messages;
  std::atomic<bool> gone{false};
  std::atomic<int> refused{0};

  // Runs on the watch's thread. A refused message is counted but not stored, and the false answer
  // is what tells the watch that its page is gone.
  bool deliver(uint64_t, uint64_t, std::string message_json) override {
    if (gone) {
      ++refused;
      return false;
    }
    std::lock_guard lock(mu);
    messages.push_back(json::parse(message_json));
    cv.notify_all();
    return true;
  }

  // Gives a copy made under the lock, so a test can walk through it while more messages arrive.
  std::vector<json> snapshot() {
    std::lock_guard lock(mu);
    return messages;
  }

  // Waits, at most the hang guard, until `pred` holds over the messages.
  template <class Pred>
  bool wait_until(Pred pred) {
    // The wait gives mu back while it sleeps and holds it while pred runs, so pred may read the
    // messages it is handed but must not call snapshot(), which would lock mu again.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return pred(messages); });
  }
};

json msg(const std::string& kind, std::vector<fs::path> paths) {
  json p = json::array();
  for (auto& x : paths) p.push_back(x.string());
  return json{{"kind", kind}, {"paths", p}};
}

// Nothing is truncated, so an existing file sees only the write; a missing one is created first. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void append(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Whole paths are compared, so a search for zz-sentinel-1 does not stop at zz-sentinel-10.
bool mentions(const json& message, const std::string& path) {
  for (const auto& p : message["paths"])
    if (p == path) return true;
  return false;
}

// Polls until no more than `count` watcher instances are alive: a watcher
// that is gone can send nothing more.
bool wait_live_instances(std::size_t count) {
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline;) {
    if (DebouncedWatcher::live_instances() <= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return DebouncedWatcher::live_instances() <= count;
}

// Members are built from top to bottom and destroyed in reverse: root needs dir before it, and
// watchers goes before the folder it watches.
class Watch : public ::testing::Test {
 protected:
  kestrun_test::TempDir dir;
  fs::path root = dir.path();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  Watchers watchers;
  // Not reset between calls of settle(), because the sink keeps old messages: a reused name would
  // be found at once and prove nothing. The first call makes sentinels 1 and 2, the next 3 and 4.
  int sentinels = 0;

  // Everything the watches (`watches` of them, all sending to `sink`) have
  // reported so far, without waiting for a quiet spell: a folder made in
  // the root must come after every earlier change, and a second one after
  // the whole batch of the first. Sentinel paths are left out, and messages
  // left empty by that too.
  std::vector<json> settle(int watches = 1) {
    std::vector<std::string> made;
    for (int round = 0; round < 2; ++round) {
      const std::string sentinel = (root / ("zz-sentinel-" + std::to_string(++sentinels))).string();
      made.push_back(sentinel);
      fs::create_directory(sentinel);
      bool seen = sink->wait_until([&](const std::vector<json>& m) {
        int n = 0;
        for (const auto& x : m) n += mentions(x, sentinel);
        return n >= watches;
      });
      // A fatal ASSERT cannot stand in a function that returns a value, so after a timeout the
      // test is marked as failed and still gets the list so far.
      EXPECT_TRUE(seen) << "no message names " << sentinel;
    }
    // The sink is not emptied, so the result covers the whole test up to now; a second call
    // repeats the messages of the first and adds the new ones behind them.
    std::vector<json> out;
    for (auto m : sink->snapshot()) {
      json kept = json::array();
      for (const auto& p : m["paths"]) {
        if (p.get<std::string>().find("/zz-sentinel-") == std::string::npos) kept.push_back(p);
      }
      if (kept.empty()) continue;
      m["paths"] = kept;
      out.push_back(m);
    }
    return out;
  }

  // Returns the watch id, or an empty string once the failure is recorded. Without an argument
  // fs_watch chooses the depth itself, and the tests below expect that to include subfolders.
  std::string start(std::optional<bool> recursive = std::nullopt) {
    auto r = fs_watch(watchers, root.string(), recursive, kestrun::shell::Channel(1, 0, sink));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? (*r)["watchId"].get<std::string>() : std::string();
  }
};

}  // namespace

TEST(WatchGrouping, MapsKindsFiltersAndGroupsInFirstSeenOrder) {
  const fs::path root = "/w/proj";
  struct Case {
    const char* name;
    std::vector<WatchEvent> events;
    std::vector<WatchBatch> want;
  };
  // The first event of a kind opens its batch and later paths of that kind join it: create a,
  // modify a, create b, modify a becomes create [a, b] and modify [a]. Any is sent as modify.
  const std::vector<Case> cases = {
      {"kinds map; access and other pass over",
       {{WatchKind::Access, {"/w/proj/a"}},
        {WatchKind::Any, {"/w/proj/b"}},
        {WatchKind::Other, {"/w/proj/c"}},
        {WatchKind::Remove, {"/w/proj/d"}}},
       {{"modify", {"/w/proj/b"}}, {"remove", {"/w/proj/d"}}}},
      {"two kinds, same path in both, no path twice in one kind",
       {{WatchKind::Create, {"/w/proj/a"}},
        {WatchKind::Modify, {"/w/proj/a"}},
        {WatchKind::Create, {"/w/proj/b"}},
        {WatchKind::Modify, {"/w/proj/a"}}},
       {{"create", {"/w/proj/a", "/w/proj/b"}}, {"modify", {"/w/proj/a"}}}},
      {"rename keeps both paths in order",
       {{WatchKind::Rename, {"/w/proj/old", "/w/proj/new"}}},
       {{"rename", {"/w/proj/old", "/w/proj/new"}}}},
      {"skipped names at any depth below the root, whole names only",
       {{WatchKind::Modify,
         {"/w/proj/.git/index", "/w/proj/src/node_modules/x/y.js", "/w/proj/target",
          "/w/proj/targets/a", "/w/proj/.github/ci.yml", "/w/proj/Target/a"}}},
       {{"modify", {"/w/proj/targets/a", "/w/proj/.github/ci.yml", "/w/proj/Target/a"}}}},
      {"a batch of only skipped paths sends nothing",
       {{WatchKind::Create, {"/w/proj/target/debug/x"}}},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_watch_events(root, c.events), c.want) << c.name;
  }
  // The names are judged below the root only: a root inside "target" works.
  EXPECT_EQ(group_watch_events("/w/target/proj/", {{WatchKind::Create, {"/w/target/proj/a"}}}),
            (std::vector<WatchBatch>{{"create", {"/w/target/proj/a"}}}));
  // A relative root matches no absolute path, so every component counts.
  EXPECT_TRUE(group_watch_events("proj", {{WatchKind::Create, {"/w/target/proj/a"}}}).empty());
  // Invalid UTF-8 is replaced in the text.
  auto bad = group_watch_events(root, {{WatchKind::Create, {"/w/proj/\xff.txt"}}});
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].paths[0], "/w/proj/\xEF\xBF\xBD.txt");
  EXPECT_EQ(WatchBatch({"create", {"/a"}}).to_json().dump(), R"({"kind":"create","paths":["/a"]})");
}

// The file is there before the watch starts, so no create is due. The five appends must fall into
// one batch, where a path is named once per kind.
TEST_F(Watch, FiveQuickWritesGiveOneModifyMessage) {
  kestrun_test::write_file(root / "a.txt", "0");
  start();
  for (int i = 0; i < 5; ++i) append(root / "a.txt", "x");
  EXPECT_EQ(settle(), (std::vector<json>{msg("modify", {root / "a.txt"})}));
}

TEST_F(Watch, CreateThenModifyGiveTwoMessagesInFirstSeenOrder) {
  start();
  append(root / "new.txt", "");
  append(root / "new.txt", "hello");
  EXPECT_EQ(settle(), (std::vector<json>{msg("create", {root / "new.txt"}),
                                         msg("modify", {root / "new.txt"})}));
}

TEST_F(Watch, SkippedFoldersAreSilentAndLookalikesAreNot) {
  fs::create_directories(root / "node_modules" / "x");
  fs::create_directories(root / "src" / "node_modules");
  fs::create_directories(root / ".git");
  start();
  append(root / "node_modules" / "x" / "index.js", "1");
  append(root / "src" / "node_modules" / "y.js", "1");
  append(root / ".git" / "index", "1");
  // Unlike the three folders above, this one appears while the watch is already running.
  fs::create_directories(root / "target" / "debug");
  append(root / "target" / "debug" / "out", "1");
  EXPECT_EQ(settle(), std::vector<json>{}) << "a batch of only skipped paths sends nothing";
  append(root / "targets", "1");
  EXPECT_EQ(settle(), (std::vector<json>{msg("create", {root / "targets"}),
                                         msg("modify", {root / "targets"})}));
}

TEST_F(Watch, RenameIsReportedWithOldAndNewPath) {
  kestrun_test::write_file(root / "old.txt", "x");
  start();
  fs::rename(root / "old.txt", root / "new.txt");
  EXPECT_EQ(settle(), (std::vector<json>{msg("rename", {root / "old.txt", root / "new.txt"})}));
}

TEST_F(Watch, FoldersThatAppearOrMoveKeepBeingWatched) {
  start();
  // Folder b may already exist by the time a is being watched, so its own creation can go unseen;
  // it must be reported all the same, after its parent.
  fs::create_directories(root / "a" / "b");
  auto first = settle();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], msg("create", {root / "a", root / "a" / "b"}));
  fs::rename(root / "a", root / "c");
  // The count taken after the rename is also the index of the first message that follows it, which
  // is how the last check finds the report on f.txt under its new folder name.
  std::size_t before = settle().size();
  ASSERT_GT(before, first.size());
  append(root / "c" / "b" / "f.txt", "x");
  auto all = settle();
  ASSERT_GT(all.size(), before);
  EXPECT_EQ(all[before]["paths"], json::array({(root / "c" / "b" / "f.txt").string()}));
}

TEST_F(Watch, NonRecursiveReportsOnlyDirectEntries) {
  fs::create_directories(root / "sub");
  start(false);
  append(root / "sub" / "deep.txt", "x");
  EXPECT_EQ(settle(), std::vector<json>{});
  append(root / "top.txt", "x");
  auto got = settle();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], msg("create", {root / "top.txt"}));
  for (const auto& m : got) EXPECT_EQ(m["paths"].dump().find("deep"), std::string::npos) << m;
}

TEST_F(Watch, UnwatchStopsMessagesAndTwoWatchesAreIndependent) {
  for (const char* name : {"one", "two", "three"}) kestrun_test::write_file(root / name, "");
  // The live count is not tied to one registry, so tests compare with its value before their first
  // watch and not with zero.
  const auto baseline = DebouncedWatcher::live_instances();
  auto first = start();
  auto second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(watchers.size(), 2u);
  append(root / "one", "x");
  // Both watches send to the same sink, so each change shows up twice. The round parentheses make
  // two copies of the message; braces would make a list of the number 2 and the message.
  EXPECT_EQ(settle(2), (std::vector<json>(2, msg("modify", {root / "one"}))))
      << "one message per watch";

  ASSERT_TRUE(fs_unwatch(watchers, first).has_value());
  ASSERT_TRUE(fs_unwatch(watchers, first).has_value());  // unknown ids are fine
  EXPECT_EQ(watchers.size(), 1u);
  // fs_unwatch does not wait for the watch's thread; once it has gone, the
  // watch can report nothing more.
  ASSERT_TRUE(wait_live_instances(baseline + 1));
  append(root / "two", "x");
  auto got = settle(1);
  // Two messages are left from the change to "one", when both watches ran, and the remaining watch
  // adds a single one for "two".
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), msg("modify", {root / "two"}));

  ASSERT_TRUE(fs_unwatch(watchers, second).has_value());
  EXPECT_TRUE(wait_live_instances(baseline));
  EXPECT_EQ(watchers.size(), 0u);
}

TEST_F(Watch, AWatchOfAReloadedPageStopsAndReleasesEverything) {
  const auto baseline = DebouncedWatcher::live_instances();
  start();
  start();
  EXPECT_EQ(DebouncedWatcher::live_instances(), baseline + 2);
  sink->gone = true;
  // This creates the file and also writes to it, which can make more than one message, yet each
  // watch must end at its first refusal: two watches, two refusals.
  append(root / "a", "x");
  EXPECT_TRUE(wait_live_instances(baseline));
  // Nobody called fs_unwatch here; a watch whose page is gone has to take its own entry out of the
  // registry.
  EXPECT_EQ(watchers.size(), 0u);
  // One failed send each; with the watchers gone, nothing can follow.
  EXPECT_EQ(sink->refused, 2);
}

TEST_F(Watch, AMissingRootFailsWithTheRootAndTheSystemError) {
  auto r = fs_watch(watchers, (root / "nope").string(), std::nullopt,
                    kestrun::shell::Channel(1, 0, sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            (root / "nope").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(watchers.size(), 0u);
}

TEST_F(Watch, StoppingTheWatchersEndsEveryWatch) {
  const auto baseline = DebouncedWatcher::live_instances();
  {
    // The registry is destroyed at the end of this block with its watch still running, and that
    // alone must end the watch.
    Watchers local;
    ASSERT_TRUE(fs_watch(local, root.string(), true, kestrun::shell::Channel(1, 0, sink)));
  }
  EXPECT_TRUE(wait_live_instances(baseline));
}

TEST_F(Watch, CommandsAreWiredWithTheirArgumentKeys) {
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  commands::register_managed_states(*states);
  auto d = commands::Dispatcher::with_all_commands(commands::make_context(states, nullptr));
  // Stands in for the page's channel table: whatever number the __kestrunChannel argument carries,
  // the channel leads to the fixture's sink.
  auto channels = [this](uint64_t id) -> std::optional<kestrun::shell::Channel> {
    return kestrun::shell::Channel(id, 0, sink);
  };
  json args = {
      {"root", root.string()}, {"recursive", nullptr}, {"onEvent", {{"__kestrunChannel", 3}}}};
  auto watched =
      kestrun_test::invoke(*d, "fs_watch", kestrun::shell::CallBody::json(args), channels);
  ASSERT_TRUE(watched.ok) << watched.text;
  auto id = json::parse(watched.text)["watchId"].get<std::string>();
  EXPECT_EQ(states->state<Watchers>().size(), 1u);
  auto un = kestrun_test::invoke_json(*d, "fs_unwatch", json{{"watchId", id}}.dump());
  EXPECT_TRUE(un.ok);
  EXPECT_EQ(un.text, "null");
  EXPECT_EQ(states->state<Watchers>().size(), 0u);
}

TEST_F(Watch, FilesInFoldersThatJustAppearedAreReported) {
  start();
  std::vector<json> want_paths;
  for (int d = 0; d < 10; ++d) {
    fs::path deep = root / ("d" + std::to_string(d)) / "x" / "y";
    fs::create_directories(deep);
    for (int f = 0; f < 30; ++f) {
      int fd = ::open((deep / std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  auto got = settle();
  ASSERT_FALSE(got.empty());
  std::set<std::string> created;
  for (const auto& m : got) {
    if (m["kind"] != "create") continue;
    for (const auto& p : m["paths"]) created.insert(p.get<std::string>());
  }
  // Each of the ten trees has three folders (d0, d0/x, d0/x/y) and 30 files, so 330 paths in all.
  // The set lets them be spread over several messages, or be named twice.
  EXPECT_EQ(created.size(), 10u * (3 + 30));
  EXPECT_TRUE(created.contains((root / "d9" / "x" / "y" / "29").string()));
}

namespace {
// Holds the watch's thread inside its first send until opened.
struct GatedSink : CollectingSink {
  // Guards open only. It is a different lock from the one for the messages, and deliver() lets go
  // of it before storing, so the two are not held together. Once open is true, later sends pass
  // straight through.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<bool> entered{false};
  bool deliver(uint64_t id, uint64_t gen, std::string m) override {
    entered = true;
    {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    return CollectingSink::deliver(id, gen, std::move(m));
  }
};
}  // namespace

TEST_F(Watch, LostEventsReportTheRootAsModified) {
  long queue = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  // A failed read leaves 0 and skips the test, as does a queue so long that filling it would take
  // too many files.
  if (queue <= 0 || queue > 100000) GTEST_SKIP() << "kernel event queue of " << queue;
  auto gated = std::make_shared<GatedSink>();
  ASSERT_TRUE(fs_watch(watchers, root.string(), true, kestrun::shell::Channel(1, 0, gated)));
  append(root / "first", "");
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !gated->entered && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gated->entered) << "the first change never reached the page";
  // The watch's thread is stuck in the page; the kernel's queue overflows.
  for (long i = 0; i < queue + 100; ++i) {
    // With a queue of 16,384 events this makes 16,484 files. Each leaves at least its create
    // event, and nobody is reading, so the queue cannot hold them all.
    int fd = ::open((root / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    // Changing open under the lock keeps the watch's thread from testing it and then missing the
    // wake-up before it sleeps.
    std::lock_guard lock(gated->gate_mu);
    gated->open = true;
  }
  gated->gate_cv.notify_all();
  // The lost names cannot be recovered, so a modify of the root itself must tell the page to look
  // again; where it comes among the other messages does not matter.
  EXPECT_TRUE(gated->wait_until([&](const std::vector<json>& m) {
    return std::find(m.begin(), m.end(), msg("modify", {root})) != m.end();
  }));
}
