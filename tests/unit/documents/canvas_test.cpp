/*
 * Checks the per-conversation canvas files: which ids may name one, how they are saved and loaded,
 * and when old ones are pruned. The store tests go through the environment, with Config pointing
 * the canvas folder into a temporary one. The prune tests pass their folders directly and set file
 * times by hand. A canvas is expected to go only if it is old, has a valid id and no session file
 * in a project folder bears its name, and then only if at least one live session was found.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "src/documents/canvas.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::documents::canvas;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

struct Config {
  // KESTRUN_AGENT_DIR is unset so that a value from the surrounding environment plays no part.
  Config() { env.set("KESTRUN_CONFIG_DIR", (dir / "cfg").string()).unset("KESTRUN_AGENT_DIR"); }
  TempDir dir;
  ScopedEnv env;
};

// Sets both access and modification time, in whole seconds. A failed ASSERT here only leaves this
// helper; the calling test goes on.
void set_age(const fs::path& p, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

// Eight days, or 691200 seconds, which the prune tests expect to count as old.
constexpr std::chrono::seconds kOld{8 * 24 * 3600};

}  // namespace

TEST(CanvasFile, IdTable) {
  // The longest id allowed; the refused ids below include one of 129 characters.
  const std::string longest(128, 'a');
  for (std::string id : {"a", "a.b", "2025-06-01T10-00-00_x", "A_z-9"}) {
    EXPECT_TRUE(canvas_file("/c", id)) << id;
  }
  EXPECT_EQ(*canvas_file("/c", longest), fs::path("/c/" + longest + ".json"));
  // Single dots are fine, but two in a row are refused, as are the empty id, slashes, spaces and
  // non-ASCII letters. The list type is spelled out because literals mixed with a std::string
  // cannot be deduced.
  for (std::string id : std::initializer_list<std::string>{
           "", "..", "a..b", "../x", "a/b", "a\xC3\xA7\xC3\xA3o", "a b", std::string(129, 'a')}) {
    auto r = canvas_file("/c", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "id de conversa inválido: " + id);
  }
}

TEST(CanvasStore, SaveAndLoad) {
  Config c;
  auto none = canvas_load("conv1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  ASSERT_TRUE(canvas_save("conv1", ""));  // creates the folder
  auto empty = canvas_load("conv1");
  ASSERT_TRUE(empty);
  // An empty canvas is a saved text and differs from the null of a missing file.
  EXPECT_EQ(*empty, "");

  const std::string board = R"({"version":1,"positions":{},"pinned":[],"collapsed":[]})";
  ASSERT_TRUE(canvas_save("conv1", board));
  EXPECT_EQ(read_file(c.dir / "cfg/canvas/conv1.json"), board);
  EXPECT_EQ(*canvas_load("conv1"), board);

  auto bad_id = canvas_load("../x");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message, "id de conversa inválido: ../x");
}

TEST(CanvasStore, SizeLimitIsCheckedBeforeTheId) {
  Config c;
  ASSERT_TRUE(canvas_save("big", std::string(kMaxCanvasBytes, 'x')));
  // Both the size and the id are wrong here, and the size error must win. Exactly 2097152 bytes
  // passed just above; one more is refused.
  auto over = canvas_save("../bad", std::string(kMaxCanvasBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "canvas grande demais: 2097153 bytes (limite 2097152)");
}

TEST(CanvasStore, UnreadableTextIsAnError) {
  Config c;
  fs::path file = c.dir / "cfg/canvas/x.json";
  write_file(file, "\xff\xfe");
  auto r = canvas_load("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, file.string() + ": stream did not contain valid UTF-8");
}

TEST(CanvasPrune, RemovesOnlyOldCanvasesOfGoneConversations) {
  TempDir dir;
  fs::path canvases = dir / "canvas";
  fs::path agent = dir / "agent/sessions";
  fs::path brel = dir / "brel/agent/sessions";
  write_file(agent / "proj/live.jsonl", "");
  write_file(brel / "other/elsewhere.jsonl", "");
  write_file(agent / "loose.jsonl", "");  // not in a project folder: keeps nothing alive

  struct File {
    const char* name;
    bool old;
    bool kept;
  };
  // Of the old files, only gone and loose are removed. The names ".json" and "a..b.json" give no
  // valid id, and the last two lack the .json ending, so they stay despite their age.
  const File files[] = {
      {"gone.json", true, false},  {"live.json", true, true},    {"elsewhere.json", true, true},
      {"loose.json", true, false}, {"recent.json", false, true}, {".json", true, true},
      {"a..b.json", true, true},   {"notes.txt", true, true},    {"x.json.bak", true, true},
  };
  for (const auto& f : files) {
    write_file(canvases / f.name, "{}");
    // Must follow the write, which would otherwise reset the time to now.
    if (f.old) set_age(canvases / f.name, kOld);
  }
  PruneReport r = prune_canvases_in(canvases, {agent, brel}, std::chrono::system_clock::now());
  EXPECT_FALSE(r.skipped);
  // Counts live and elsewhere, one from each sessions folder; loose.jsonl is left out.
  EXPECT_EQ(r.sessions, 2u);
  EXPECT_EQ(r.pruned, 2u);
  for (const auto& f : files) EXPECT_EQ(fs::exists(canvases / f.name), f.kept) << f.name;
}

TEST(CanvasPrune, NothingRemovedWithoutLiveSessionsOrWithUnreadableFolders) {
  TempDir dir;
  fs::path canvases = dir / "canvas";
  write_file(canvases / "old.json", "{}");
  set_age(canvases / "old.json", kOld);

  // No session file anywhere (and a missing folder is skipped).
  PruneReport none = prune_canvases_in(canvases, {dir / "missing", dir / "empty"},
                                       std::chrono::system_clock::now());
  // Finding no sessions is not reported as skipped, yet it still prunes nothing.
  EXPECT_FALSE(none.skipped);
  EXPECT_EQ(none.sessions, 0u);
  EXPECT_EQ(none.pruned, 0u);
  EXPECT_TRUE(fs::exists(canvases / "old.json"));

  // A sessions folder that exists but cannot be opened stops the run.
  write_file(dir / "live/proj/x.jsonl", "");
  write_file(dir / "not_a_folder", "");
  // The live session alone would let old.json be pruned; the plain file given as a folder is what
  // stops it.
  PruneReport skipped = prune_canvases_in(canvases, {dir / "live", dir / "not_a_folder"},
                                          std::chrono::system_clock::now());
  EXPECT_TRUE(skipped.skipped);
  EXPECT_TRUE(fs::exists(canvases / "old.json"));
}

TEST(CanvasPrune, SessionsFoldersOfBothAgentFolders) {
  TempDir dir;
  ScopedEnv env;
  // The first folder gets "sessions" appended directly, the second "agent/sessions".
  env.set("KESTRUN_AGENT_DIR", (dir / "a").string()).set("NOX_CONFIG_DIR", (dir / "b").string());
  auto folders = sessions_folders();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], dir / "a/sessions");
  EXPECT_EQ(folders[1], dir / "b/agent/sessions");
}
