/*
 * Runs the start-up migration of the old application folders to their new names against a
 * throwaway home. A test plants old and new folders in a MigrationHome, calls migrate_legacy_data,
 * and checks both the report and the files left on disk. The report holds one outcome for the home
 * folder and one entry per data folder, which also carries the result of rewriting paths in
 * state.json. That rewrite depends on the outcome of the two folder steps, so several tests set up
 * one step only to steer it. The last tests check the report text and two helpers directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/setup/migrate.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::read_file;
using kestrun_test::TempDir;
using kestrun_test::write_file;
using Kind = MigrationOutcome::Kind;

namespace {

// A temporary home with the data folder inside it.
struct MigrationHome {
  // Fields initialise in declaration order: home is computed from dir, base from home, and the
  // four folder paths from those two. Reordering them would read paths before they are set.
  TempDir dir;
  kestrun_test::ScopedEnv env;
  // canonical resolves links in the temporary path, so the paths derived from it hold no link
  // except those a test creates.
  fs::path home = fs::canonical(dir.path());
  fs::path base = home / "data";
  fs::path old_dot = home / ".brel-app";
  fs::path new_dot = home / ".kestrun";
  fs::path old_data = base / "dev.brelapp.desktop";
  fs::path new_data = base / "dev.kestrun.desktop";
  MigrationHome() {
    // Only the base folder is made. The four old and new folders stay absent, so each test decides
    // which of them exist.
    fs::create_directories(base);
    env.set("HOME", home.string()).set("XDG_DATA_HOME", base.string());
    // A value inherited from the developer's shell could change the result: a non-empty
    // KESTRUN_STATE_DIR, for one, makes the start-up entry point skip the migration.
    for (const char* n : {"KESTRUN_CONFIG_DIR", "KESTRUN_STATE_DIR", "KESTRUN_AGENT_DIR"}) {
      env.unset(n);
    }
  }
  std::string old_prefix() const { return old_dot.string(); }
};

// Takes the place of the step that links the old name to the new one. It creates nothing and
// returns EPERM, which reports spell as "Operation not permitted (os error 1)".
std::error_code link_fails(const fs::path&, const fs::path&) {
  return std::make_error_code(std::errc::operation_not_permitted);
}

}  // namespace

// Each row is a layout in which the home step must move nothing, and the report still has to carry
// an outcome for it.
TEST(MigrateHomeDir, Outcomes) {
  struct Case {
    const char* what;
    std::function<void(MigrationHome&)> setup;
    Kind kind;
  };
  const Case cases[] = {
      {"no old data", [](MigrationHome&) {}, Kind::NothingToMigrate},
      {"both exist",
       [](MigrationHome& h) {
         fs::create_directory(h.old_dot);
         fs::create_directory(h.new_dot);
       },
       Kind::Already},
      {"new is a dangling link",
       [](MigrationHome& h) {
         fs::create_directory(h.old_dot);
         // Following this link would say that the new folder does not exist. Expecting Already
         // means the link itself counts as taking the name.
         fs::create_symlink("nowhere", h.new_dot);
       },
       Kind::Already},
      {"old is a link to a folder",
       [](MigrationHome& h) {
         fs::create_directory(h.home / "elsewhere");
         // A link under the old name is not a folder to move, even when it leads to a real one.
         fs::create_directory_symlink("elsewhere", h.old_dot);
       },
       Kind::NothingToMigrate},
      {"old is a plain file", [](MigrationHome& h) { write_file(h.old_dot, "x"); },
       Kind::NothingToMigrate},
  };
  for (const auto& c : cases) {
    // Every row gets its own home, because the setups create the same names and would collide.
    MigrationHome h;
    c.setup(h);
    auto report = migrate_legacy_data();
    // The outcome is optional, and the next line dereferences it, so a missing one has to end the
    // test here.
    ASSERT_TRUE(report.app_dir) << c.what;
    EXPECT_EQ(report.app_dir->kind, c.kind) << c.what;
  }
}

// The home step is a rename followed by a link from the old name to the new one, so paths stored
// elsewhere under the old name keep working.
TEST(MigrateHomeDir, RenameLeavesALinkAndTheNextStartFindsItDone) {
  MigrationHome h;
  write_file(h.old_dot / "agent/sessions/a.jsonl", "{}\n");
  auto report = migrate_legacy_data();
  EXPECT_EQ(report.app_dir->kind, Kind::Migrated);
  EXPECT_TRUE(fs::is_symlink(h.old_dot));
  // The link target is relative, so it resolves beside the link and does not contain the home
  // path.
  EXPECT_EQ(fs::read_symlink(h.old_dot), ".kestrun");
  EXPECT_EQ(read_file(h.new_dot / "agent/sessions/a.jsonl"), "{}\n");
  // The same file read through the old name, which now passes through the link.
  EXPECT_EQ(read_file(h.old_dot / "agent/sessions/a.jsonl"), "{}\n");

  auto again = migrate_legacy_data();
  EXPECT_EQ(again.app_dir->kind, Kind::Already);
  ASSERT_EQ(again.data_dirs.size(), 1u);
  // The base folder still has its entry on the second run, but no step moved anything, so no state
  // rewrite was tried and the optional stays empty.
  EXPECT_FALSE(again.data_dirs[0].state.has_value());
}

// Injects the link function to reach the two ways out once the rename is done and the link fails:
// rename back, or report that this failed too.
TEST(MigrateHomeDir, LinkFailureIsRevertedOrReported) {
  {
    MigrationHome h;
    write_file(h.old_dot / "f", "data");
    auto outcome = detail::migrate_home_dir(h.home, link_fails);
    // The rename back worked, so the outcome is Reverted and the reason names the link error
    // alone.
    EXPECT_EQ(outcome, MigrationOutcome::reverted("link: Operation not permitted (os error 1)"));
    EXPECT_EQ(read_file(h.old_dot / "f"), "data");
    EXPECT_FALSE(fs::exists(h.new_dot));
  }
  {
    MigrationHome h;
    write_file(h.old_dot / "f", "data");
    // Something takes the old name before the link, so the rename back fails.
    auto outcome = detail::migrate_home_dir(h.home, [](const fs::path&, const fs::path& link) {
      // This makes the old name a folder with a file in it. A folder cannot be renamed over a
      // non-empty one, hence ENOTEMPTY (39) on the way back.
      write_file(link / "intruder", "x");
      return std::make_error_code(std::errc::operation_not_permitted);
    });
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.reason,
              "link: Operation not permitted (os error 1); rename back: "
              "Directory not empty (os error 39)");
    // After the double failure the data is still complete, under the new name.
    EXPECT_EQ(read_file(h.new_dot / "f"), "data");
  }
}

// Unlike the home step, the data step copies and leaves the old folder in place. The tree mixes
// entries to be skipped with near misses that must be kept.
TEST(MigrateDataDir, CopiesTheTreeSkippingCaches) {
  MigrationHome h;
  write_file(h.old_data / "state.json", "{}");
  write_file(h.old_data / "Cache/big", "skip");
  write_file(h.old_data / "GPUCache/x", "skip");
  write_file(h.old_data / "Code Cache/x", "skip");
  // The cache names are matched with their case, so "cache" is an ordinary folder.
  write_file(h.old_data / "cache/kept", "lower case is copied");
  // The skip applies to folders only, so a plain file with a cache name goes along.
  write_file(h.old_data / "sub/Cache", "a file named Cache is copied");
  write_file(h.old_data / "sub/run.sh", "#!/bin/sh\n");
  ::chmod((h.old_data / "sub/run.sh").c_str(), 0750);
  // A link is recreated with its text unchanged, not followed, and counts as one copied entry.
  fs::create_symlink("../state.json", h.old_data / "sub/link");
  // Opening a pipe for reading can block until a writer comes, so the copy has to pass over it by
  // type.
  ASSERT_EQ(::mkfifo((h.old_data / "pipe").c_str(), 0600), 0);

  auto report = migrate_legacy_data();
  ASSERT_EQ(report.data_dirs.size(), 1u);
  const auto& d = report.data_dirs[0];
  EXPECT_EQ(d.base, h.base);
  EXPECT_EQ(d.outcome.kind, Kind::Migrated);
  // Skipped caches and the pipe count neither as copies nor as errors. The total therefore also
  // shows that GPUCache was left out.
  EXPECT_EQ(d.copied, 5u);  // state.json, cache/kept, sub/Cache, sub/run.sh, sub/link
  EXPECT_EQ(d.errors, 0u);
  EXPECT_FALSE(d.first_error);
  EXPECT_FALSE(fs::exists(h.new_data / "Cache"));
  EXPECT_FALSE(fs::exists(h.new_data / "Code Cache"));
  EXPECT_FALSE(fs::exists(h.new_data / "pipe"));
  EXPECT_EQ(read_file(h.new_data / "sub/Cache"), "a file named Cache is copied");
  // The mode comes from the source file, so scripts stay executable.
  EXPECT_EQ(fs::status(h.new_data / "sub/run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::read_symlink(h.new_data / "sub/link"), "../state.json");
  EXPECT_TRUE(fs::exists(h.old_data / "Cache/big"));  // the old folder stays
  // The copy is built in a sibling folder whose name contains ".migrating.", and none may remain
  // once the step has finished.
  for (const auto& e : fs::directory_iterator(h.base)) {
    EXPECT_EQ(e.path().filename().string().find(".migrating."), std::string::npos);
  }
  // Nothing in the home folder: no state rewrite.
  EXPECT_EQ(report.app_dir->kind, Kind::NothingToMigrate);
  // The data step migrated, yet the state is not looked at: with no home folder moved, the old
  // paths in state.json have no new place to point to.
  EXPECT_FALSE(d.state);
}

// The data step follows a link at the top of the old folder, where the home step treats a linked
// old folder as nothing to migrate. The result is a real folder, not another link.
TEST(MigrateDataDir, OldFolderReachedThroughALinkIsCopied) {
  MigrationHome h;
  write_file(h.home / "real-data/state.json", "{}");
  fs::create_directory_symlink(h.home / "real-data", h.old_data);
  auto d = migrate_legacy_data().data_dirs.at(0);
  EXPECT_EQ(d.outcome.kind, Kind::Migrated);
  EXPECT_EQ(d.copied, 1u);
  EXPECT_FALSE(fs::is_symlink(h.new_data));
}

TEST(MigrateDataDir, AlreadyAndNothing) {
  MigrationHome h;
  EXPECT_EQ(migrate_legacy_data().data_dirs.at(0).outcome.kind, Kind::NothingToMigrate);
  write_file(h.old_data / "x", "");
  // An empty new folder is enough for Already: its existence decides, not its content.
  fs::create_directory(h.new_data);
  EXPECT_EQ(migrate_legacy_data().data_dirs.at(0).outcome.kind, Kind::Already);
}

namespace {
// Nests folders below `from` until the path is `length` bytes long.
fs::path deep_folder(const fs::path& from, size_t length) {
  // Needs `length` to be greater than the size of `from`, as the subtraction is unsigned and would
  // wrap.
  std::string p = from.string();
  while (length - p.size() > 250) p += "/" + std::string(200, 'd');
  // Segments stay below the usual 255-byte limit for one name. From 50 bytes to 1000, the loop
  // adds 201 bytes four times and reaches 854; the last segment is "/" and 145 letters, which
  // gives exactly 1000.
  p += "/" + std::string(length - p.size() - 1, 'd');
  fs::create_directories(p);
  return p;
}
// Linux's PATH_MAX of 4096 includes the terminating zero, which leaves 4095 bytes.
const size_t kPathMax = 4095;  // the longest path the kernel takes
}  // namespace

TEST(MigrateDataDir, CopyFailuresAreCountedAndTheStepGoesOn) {
  MigrationHome h;
  // The staging folder's name is longer than the old one's: these files fit
  // below the old folder but not below the staging folder.
  const size_t extra = std::string(".migrating." + std::to_string(::getpid())).size();
  // Both folder names have 19 characters, so staging adds exactly `extra` bytes. With pid 12345
  // extra is 16: the folder has 3980 bytes and a file 3980 + 1 + 99 = 4080, which fits, but 4096
  // under staging, one too many. The folder itself still fits there with 3996, so only the files
  // fail.
  fs::path deep = deep_folder(h.old_data, kPathMax - 99 - extra);
  std::vector<std::string> long_files;
  for (char c : {'a', 'b', 'c'}) {
    fs::path f = deep / std::string(99, c);
    ASSERT_LE(f.string().size(), kPathMax);
    write_file(f, "x");
    long_files.push_back(f.string());
  }
  write_file(h.old_data / "ok.json", "{}");

  auto d = migrate_legacy_data().data_dirs.at(0);
  // Files that could not be copied do not fail the step; they show up in errors and first_error
  // only.
  EXPECT_EQ(d.outcome.kind, Kind::Migrated);
  EXPECT_EQ(d.errors, 3u);
  EXPECT_EQ(d.copied, 1u);
  ASSERT_TRUE(d.first_error);
  // The order of a directory listing is not fixed, so the first error may name any one of the
  // three files. It names the source path, not the staging one.
  bool names_one = false;
  for (const auto& f : long_files)
    names_one |= *d.first_error == f + ": File name too long (os error 36)";
  EXPECT_TRUE(names_one) << *d.first_error;
  EXPECT_EQ(read_file(h.new_data / "ok.json"), "{}");
}

TEST(MigrateDataDir, StagingFailureIsReported) {
  MigrationHome h;
  // A base so long that the staging folder's path is over the limit.
  fs::path base = deep_folder(h.home / "b", kPathMax - 25);
  h.env.set("XDG_DATA_HOME", base.string());
  fs::create_directory(base / "dev.brelapp.desktop");
  auto d = migrate_legacy_data().data_dirs.at(0);
  fs::path staging = base / ("dev.kestrun.desktop.migrating." + std::to_string(::getpid()));
  // Without a staging folder nothing can be copied, so here the whole step fails, in contrast to
  // single files that do not fit.
  EXPECT_EQ(d.outcome,
            MigrationOutcome::failed(staging.string() + ": File name too long (os error 36)"));
}

TEST(MigrateState, RewritesPathsUnderTheOldFolder) {
  MigrationHome h;
  // An empty old folder is enough for the home step to report Migrated, which is what makes the
  // rewrite run here.
  fs::create_directory(h.old_dot);
  std::string old = h.old_prefix();
  std::string fresh = h.new_dot.string();
  // The application-data step finds the new folder already there.
  write_file(h.new_data / "state.json", "{\"z\": \"" + old + "/agent\", \"b\": \"" + old +
                                            "-old\", \"" + old + "\": 1, \"list\": [\"" + old +
                                            "\", 2, \"" + old + "\\\\win\", \"/other\"]}");
  auto report = migrate_legacy_data();
  EXPECT_EQ(report.app_dir->kind, Kind::Migrated);
  const auto& d = report.data_dirs.at(0);
  EXPECT_EQ(d.outcome.kind, Kind::Already);
  ASSERT_TRUE(d.state);
  // Three strings change: the path with "/agent", the bare path in the list and the one followed
  // by a backslash. The "-old" neighbour and the object key stay as they are.
  EXPECT_EQ(d.state->name(), "rewritten state_paths=3");
  // A rewritten file is written out again from the parsed value: spacing is gone and keys are
  // sorted, so the key starting with "/" comes first and "z" last.
  EXPECT_EQ(read_file(h.new_data / "state.json"),
            "{\"" + old + "\":1,\"b\":\"" + old + "-old\",\"list\":[\"" + fresh + "\",2,\"" +
                fresh + "\\\\win\",\"/other\"],\"z\":\"" + fresh + "/agent\"}");
}

// In none of these cases may the rewrite touch the file. Unreadable content is reported as
// Invalid, not repaired or replaced.
TEST(MigrateState, UnchangedInvalidAndAbsent) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
    StateRewriteOutcome::Kind kind;
  };
  const Case cases[] = {
      {"no matching string", "{\"a\": \"/home/x\",  \"n\": 1}",
       StateRewriteOutcome::Kind::Unchanged},
      {"not JSON", "{\"a\": ", StateRewriteOutcome::Kind::Invalid},
      {"not UTF-8", "{\"a\": \"\xff\"}", StateRewriteOutcome::Kind::Invalid},
      // The rewrite walks the value recursively: nesting this deep is refused
      // instead of running the walk out of stack.
      {"nested past the limit",
       "{\"a\": " + std::string(100000, '[') + "\"/x\"" + std::string(100000, ']') + "}",
       StateRewriteOutcome::Kind::Invalid},
      {"no file", std::nullopt, StateRewriteOutcome::Kind::Absent},
  };
  for (const auto& c : cases) {
    MigrationHome h;
    // Makes the old folder exist in the row without a state.json too.
    write_file(h.old_data / "x", "");  // the data step migrates
    fs::create_directory(h.new_dot);   // the home step finds it done
    fs::path state = h.old_data / "state.json";
    if (c.content) write_file(state, *c.content);
    fs::file_time_type old_time{};
    if (c.content) {
      old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
      fs::last_write_time(state, old_time);
    }
    auto d = migrate_legacy_data().data_dirs.at(0);
    // The content of state.json has no bearing on the data step, which copies even a broken file.
    ASSERT_EQ(d.outcome.kind, Kind::Migrated) << c.what;
    ASSERT_TRUE(d.state) << c.what;
    EXPECT_EQ(d.state->kind, c.kind) << c.what;
    fs::path migrated = h.new_data / "state.json";
    if (c.content) {
      EXPECT_EQ(read_file(migrated), *c.content) << c.what;
      // The copy keeps the bytes; an unneeded rewrite would bump the time.
      auto before = fs::last_write_time(migrated);
      auto again = migrate_legacy_data();
      EXPECT_EQ(fs::last_write_time(migrated), before) << c.what;
    }
    if (c.kind == StateRewriteOutcome::Kind::Invalid) {
      EXPECT_FALSE(d.state->reason.empty());
      // By now both folders are Already, so the invalid file is not parsed again and its problem
      // is not repeated at each start.
      auto problems = migration_problems(migrate_legacy_data());
      EXPECT_TRUE(problems.empty());  // a second start attempts nothing
    }
  }
}

// Here the data folder is already in place and only the home step migrates, so the rewrite
// examines a file that no copy has just touched.
TEST(MigrateState, UnchangedFileKeepsItsModificationTime) {
  MigrationHome h;
  fs::create_directory(h.old_dot);
  fs::path state = h.new_data / "state.json";
  write_file(state, "{\"a\":\"/elsewhere\"}");
  // Two days back, so that any write would show as a clearly different time, however coarse the
  // file system's clock is.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(state, old_time);
  auto d = migrate_legacy_data().data_dirs.at(0);
  ASSERT_TRUE(d.state);
  EXPECT_EQ(d.state->name(), "unchanged");
  EXPECT_EQ(fs::last_write_time(state), old_time);
  EXPECT_EQ(read_file(state), "{\"a\":\"/elsewhere\"}");
}

TEST(MigrateLegacyData, SkippedWhenADirectoryVariableIsSet) {
  MigrationHome h;
  fs::create_directory(h.old_dot);
  // Variables set to the empty string count as not set, so this first call does migrate.
  h.env.set("KESTRUN_AGENT_DIR", "");
  h.env.set("KESTRUN_STATE_DIR", "");
  auto ran = migrate_legacy_data_at_start();
  EXPECT_FALSE(ran.dev);
  EXPECT_EQ(ran.app_dir->kind, Kind::Migrated);

  h.env.set("KESTRUN_STATE_DIR", h.home.string());
  // A non-empty directory variable marks the run as dev: neither step is tried, the report stays
  // empty, and the summary consists of that flag alone.
  auto skipped = migrate_legacy_data_at_start();
  EXPECT_TRUE(skipped.dev);
  EXPECT_FALSE(skipped.app_dir);
  EXPECT_TRUE(skipped.data_dirs.empty());
  EXPECT_EQ(migration_summary(skipped), "dev=true");
  EXPECT_TRUE(migration_problems(skipped).empty());
}

// The reports are filled in by hand, so the text can be checked for combinations that a real run
// need not produce.
TEST(MigrationReportText, SummaryAndProblems) {
  MigrationReport one;
  one.app_dir = MigrationOutcome::already();
  DataDirReport d;
  d.base = "/home/ana/.local/share";
  d.outcome = MigrationOutcome::migrated();
  d.copied = 12;
  d.state = StateRewriteOutcome{StateRewriteOutcome::Kind::Rewritten, 3, {}};
  one.data_dirs.push_back(d);
  EXPECT_EQ(migration_summary(one),
            "app_dir=already data_dir=/home/ana/.local/share data=migrated copied=12 errors=0 "
            "state=rewritten state_paths=3");
  EXPECT_TRUE(migration_problems(one).empty());

  MigrationReport bad;
  bad.app_dir = MigrationOutcome::reverted("link: Permission denied");
  DataDirReport e;
  e.base = "/b";
  e.outcome = MigrationOutcome::failed("rename /b/s: Busy");
  e.errors = 3;
  e.first_error = "/b/old/f: Permission denied";
  e.state = StateRewriteOutcome{StateRewriteOutcome::Kind::Invalid, 0, "parse error"};
  bad.data_dirs.push_back(e);
  // Unlike the first report, this one has no state_paths, because the state was not rewritten.
  // Reasons are left to migration_problems.
  EXPECT_EQ(migration_summary(bad),
            "app_dir=reverted data_dir=/b data=failed copied=0 errors=3 state=invalid");
  // One data folder can yield several lines: its own failure, the count of file errors with the
  // first of them, and the state. The reason text is put last, so its spaces and colons need no
  // quoting.
  EXPECT_EQ(migration_problems(bad),
            (std::vector<std::string>{"step=app_dir result=reverted reason=link: Permission denied",
                                      "step=data_dir base=/b reason=rename /b/s: Busy",
                                      "step=data_dir base=/b errors=3 first=/b/old/f: Permission "
                                      "denied",
                                      "step=state base=/b reason=parse error"}));
}

// Deleting a tree must remove links as links. Following one would empty the folder outside, whose
// file is checked at the end.
TEST(RemovePath, NeverFollowsLinks) {
  TempDir dir;
  write_file(dir / "outside/keep", "precious");
  write_file(dir / "tree/a/file", "x");
  fs::create_directory_symlink(dir / "outside", dir / "tree/a/link-to-dir");
  fs::create_symlink(dir / "outside/keep", dir / "tree/link-to-file");
  ASSERT_EQ(::mkfifo((dir / "tree/pipe").c_str(), 0600), 0);
  fs::create_directory_symlink(dir / "outside", dir / "top-link");

  EXPECT_TRUE(remove_path(dir / "tree"));
  // symlink_status looks at the name itself; a plain exists would also report false for a link
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_TRUE(remove_path(dir / "top-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_EQ(read_file(dir / "outside/keep"), "precious");
  // A path that is already gone counts as success.
  EXPECT_TRUE(remove_path(dir / "missing"));
}

// The prefix must start the string and end at a path boundary: the end of the string, "/" or a
// backslash. Hence "-old" after it and "x" before it give no match, and object keys are never
// changed.
TEST(RewritePathPrefix, Cases) {
  struct Case {
    const char* in;
    const char* out;
    std::uint64_t n;
  };
  const Case cases[] = {
      {R"("/h/.brel-app")", R"("/h/.kestrun")", 1},
      {R"("/h/.brel-app/agent")", R"("/h/.kestrun/agent")", 1},
      {R"("/h/.brel-app\\x")", R"("/h/.kestrun\\x")", 1},
      {R"("/h/.brel-app-old")", R"("/h/.brel-app-old")", 0},
      {R"("x/h/.brel-app")", R"("x/h/.brel-app")", 0},
      {R"({"/h/.brel-app":"/h/.brel-app"})", R"({"/h/.brel-app":"/h/.kestrun"})", 1},
      {R"([1,true,null,["/h/.brel-app/a"]])", R"([1,true,null,["/h/.kestrun/a"]])", 1},
  };
  for (const auto& c : cases) {
    auto v = nlohmann::json::parse(c.in);
    // The value is changed in place and the return value counts the replaced strings, so both are
    // checked.
    EXPECT_EQ(rewrite_path_prefix(v, "/h/.brel-app", "/h/.kestrun"), c.n) << c.in;
    EXPECT_EQ(v, nlohmann::json::parse(c.out)) << c.in;
  }
}
