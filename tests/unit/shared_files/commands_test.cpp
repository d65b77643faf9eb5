// The interface's shared-file commands, over fixture stores, and their
// wiring in the dispatcher and the kestrun-invoke tool.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "core/system/os_error.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/state.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/shared_files/store_fixture.hpp"
#include "unit/support/test_dirs.hpp"

using namespace kestrun::shared_files;
using namespace shared_files_test;
using nlohmann::json;

namespace {

// Commands run against a throwaway Store whose index and content files are laid out by hand, and
// the tests then compare the returned JSON, the index text and the files left on disk. One time,
// taken at start-up, is passed to clear and remove so that the removal lines they append can be
// predicted to the millisecond. Revealing a file goes through a process-wide launcher, which
// RevealStub replaces for its own lifetime. The last tests reach the same commands through the
// dispatcher and through the command-line tool, which find the store by KESTRUN_CONFIG_DIR.
const TimePoint kNow = std::chrono::system_clock::now();

// Keeps the order of the array. An element must hold a text id, as a const lookup of a missing key
// is not checked here.
std::vector<std::string> listed_ids(const nlohmann::ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

// Stub of the file manager: records what it was asked to show.
struct RevealStub {
  std::vector<fs::path> shown;
  // When set, the launcher still records the path and then fails with this text.
  std::optional<std::string> error;
  // The launcher holds a pointer to this object, so the stub has to stay where it is, neither
  // copied nor moved, while it is installed.
  RevealStub() {
    set_reveal_launcher([this](const fs::path& p) -> kestrun::Result<void> {
      shown.push_back(p);
      if (error) return kestrun::fail(*error);
      return kestrun::Ok{};
    });
  }
  // Back to no launcher at all, the state in which RevealWithoutALauncherFails expects to run.
  ~RevealStub() { set_reveal_launcher(nullptr); }
};

}  // namespace

TEST(SharedCommands, ListIsNewestFirstWithTiesInIndexOrder) {
  Store s;
  EXPECT_EQ(list(s.root()).dump(), "[]");
  std::string sha = sha_of("x");
  // No content is stored for these entries; they are listed from the index alone.
  s.append(entry_line(id_of(1), sha, "a", 1, 100));
  s.append(entry_line(id_of(2), sha, "b", 1, 300, {{"note", "nota"}}));
  s.append(entry_line(id_of(3), sha, "c", 1, 100, {{"note", nullptr}}));
  s.append(entry_line(id_of(4), sha, "d", 1, 200));
  auto out = list(s.root());
  // Times 100, 300, 100, 200 for ids 1 to 4 give 2, 4, 1, 3: ids 1 and 3 tie at 100 and keep their
  // index order.
  EXPECT_EQ(listed_ids(out), (std::vector<std::string>{id_of(2), id_of(4), id_of(1), id_of(3)}));
  EXPECT_EQ(out[0]["note"], "nota");
  // A null note counts as absent, so the key is dropped instead of being sent as null.
  EXPECT_FALSE(out[3].contains("note"));
  EXPECT_EQ(out[3].dump(), R"({"id":")" + id_of(3) + R"(","sha256":")" + sha +
                               R"(","name":"c","size":1,"mime":"text/plain","createdAt":100,)"
                               R"("sessionFile":"/sessions/a.jsonl"})");
}

TEST(SharedCommands, UsageCountsRegularFilesInDigestFoldersAndIndexEntries) {
  Store s;
  EXPECT_EQ(usage(s.root()).to_json().dump(), R"({"bytes":0,"files":0})");
  std::string sha = s.add(id_of(1), "12345", "a.txt", 1);
  s.add(id_of(2), "678", "b.txt", 2);
  // The next four lines add what must not be counted: a large file behind a link, a file directly
  // under blobs, and one a level too deep.
  kestrun_test::write_file(s.config() / "large", std::string(10000, 'x'));
  fs::create_symlink(s.config() / "large", s.blob(sha, "link"));
  kestrun_test::write_file(s.root() / "blobs" / "stray", "stray");
  kestrun_test::write_file(s.blob(sha, "sub") / "deep", "deep");
  auto u = usage(s.root());
  // 5 bytes of "12345" and 3 of "678".
  EXPECT_EQ(u.bytes, 8u);
  // This figure is the number of index entries, not of files found on disk.
  EXPECT_EQ(u.files, 2u);

  // Content deleted by hand: the entries still count.
  fs::remove_all(s.root() / "blobs");
  u = usage(s.root());
  EXPECT_EQ(u.bytes, 0u);
  EXPECT_EQ(u.files, 2u);
}

TEST(SharedCommands, ClearRemovesEverythingWhateverItsAge) {
  Store empty;
  auto none = clear(empty.root(), kNow);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(), R"({"bytes":0,"files":0})");
  // Clearing an empty store must not create an index.
  EXPECT_FALSE(present(empty.index()));

  Store s;
  std::string a = s.add(id_of(1), "fresh", "a.txt", 1);
  std::string b = s.add(id_of(2), "fresh too", "b.txt", 2);
  // An entry with a malformed digest has no content folder to delete, yet its removal must still
  // be recorded.
  s.append(entry_line(id_of(3), "BAD", "x", 1, 3));
  // Content with no index entry, as it looks while a file is being shared and its line is not yet
  // written; being young, it has to survive.
  std::string young = s.put("unreferenced and young", "y.txt");
  auto r = clear(s.root(), kNow);
  ASSERT_TRUE(r) << r.error().message;
  // The result describes what remains after clearing, not what was freed.
  EXPECT_EQ(r->files, 0u);
  EXPECT_EQ(r->bytes, 22u) << "only the young unreferenced item is left";
  EXPECT_FALSE(present(s.blob(a, "a.txt")));
  EXPECT_FALSE(present(s.blob(b, "b.txt")));
  EXPECT_TRUE(present(s.blob(young, "y.txt")));
  const std::uint64_t at = ms(kNow);
  // The three removals follow one another in index order and carry the same time.
  EXPECT_NE(s.index_text().find(removal_line(id_of(1), at) + removal_line(id_of(2), at) +
                                removal_line(id_of(3), at)),
            std::string::npos);
}

TEST(SharedCommands, ClearAndRemoveFailOnALinkedIndexBeforeDeletingAnything) {
  Store s;
  std::string sha = s.add(id_of(1), "data", "a.txt", 1);
  // The index keeps its content but is now reached through a symbolic link. Reading follows such a
  // link; commands that write refuse it with ELOOP.
  fs::rename(s.index(), s.config() / "real.jsonl");
  fs::create_symlink(s.config() / "real.jsonl", s.index());
  const std::string want = s.index().string() + ": " + kestrun::os_error_text(ELOOP);
  auto c = clear(s.root(), kNow);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, want);
  auto r = remove(s.root(), id_of(1), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, want);
  // The index is refused before content is touched; otherwise entries would be left pointing at
  // deleted files.
  EXPECT_TRUE(present(s.blob(sha, "a.txt")));
}

TEST(SharedCommands, RemoveOfAnUnknownIdWritesNothing) {
  Store s;
  s.add(id_of(1), "data", "a.txt", 1);
  const std::string before = s.index_text();
  // Unknown, malformed and empty ids all count as success, and the index stays the same byte for
  // byte.
  for (std::string id : {id_of(2), std::string("not an id"), std::string()}) {
    EXPECT_TRUE(remove(s.root(), id, kNow)) << id;
  }
  EXPECT_EQ(s.index_text(), before);
}

TEST(SharedCommands, RemoveKeepsAContentFileAnotherEntryUses) {
  Store s;
  std::string sha = s.add(id_of(1), "shared", "s.txt", 1);
  // A second entry with the same digest and name, so both share one file; its size, 6, has to
  // match "shared" for the lookup below to succeed.
  s.append(entry_line(id_of(2), sha, "s.txt", 6, 2));
  ASSERT_TRUE(remove(s.root(), id_of(1), kNow));
  EXPECT_NE(s.index_text().find(removal_line(id_of(1), ms(kNow))), std::string::npos);
  EXPECT_TRUE(present(s.blob(sha, "s.txt")));
  EXPECT_TRUE(lookup(s.root(), id_of(2)));
  EXPECT_FALSE(lookup(s.root(), id_of(1)));

  // With the last user gone, the file is deleted and so is its emptied digest folder.
  ASSERT_TRUE(remove(s.root(), id_of(2), kNow));
  EXPECT_FALSE(present(s.blob(sha, "s.txt")));
  EXPECT_FALSE(present(s.root() / "blobs" / sha));
}

TEST(SharedCommands, RemoveOfAnEntryWhoseFileIsGone) {
  Store s;
  std::string sha = s.add(id_of(1), "data", "a.txt", 1);
  // Content deleted by hand must not stop the entry from being removed.
  fs::remove(s.blob(sha, "a.txt"));
  EXPECT_TRUE(remove(s.root(), id_of(1), kNow));
  EXPECT_TRUE(read_index(s.root())->empty());
}

TEST(SharedCommands, PathIsNullWhenTheFileIsNotAvailable) {
  Store s;
  std::string sha = s.add(id_of(1), "data", "a.txt", 1);
  // Claims 99 bytes for a file of 4, so this id is known but its content does not match.
  s.append(entry_line(id_of(2), sha, "a.txt", 99, 2));
  auto found = path_of(s.root(), id_of(1));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, json(s.blob(sha, "a.txt").string()));
  std::string lower = id_of(1);
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // Wrong case, wrong size and unknown id: each is a success holding null, not an error.
  for (const auto& id : {lower, id_of(2), id_of(3)}) {
    auto r = path_of(s.root(), id);
    ASSERT_TRUE(r) << id;
    EXPECT_TRUE(r->is_null()) << id;
  }
}

TEST(SharedCommands, RevealShowsTheCanonicalPath) {
  RevealStub stub;
  Store s;
  std::string sha = s.add(id_of(1), "data", "a.txt", 1);
  // The store reached through a linked folder: the file manager gets the real path.
  fs::create_directory_symlink(s.root(), s.config() / "via-link");
  ASSERT_TRUE(reveal(s.config() / "via-link", id_of(1)));
  ASSERT_EQ(stub.shown.size(), 1u);
  EXPECT_EQ(stub.shown[0], fs::canonical(s.blob(sha, "a.txt")));

  // An unknown id and a malformed one give different messages, and neither reaches the launcher,
  // so the count of shown paths stays at 1.
  auto absent = reveal(s.root(), id_of(2));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, kMsgGone);
  auto bad = reveal(s.root(), "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kMsgInvalidId);
  EXPECT_EQ(stub.shown.size(), 1u);

  // The launcher's own error text is passed on unchanged.
  stub.error = "sem gerenciador de arquivos";
  auto failed = reveal(s.root(), id_of(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "sem gerenciador de arquivos");
}

TEST(SharedCommands, DispatchedByNameOverTheConfiguredStore) {
  Store s;
  kestrun_test::ScopedEnv env;
  // Points the dispatched commands, which take no root argument, at the fixture store.
  env.set("KESTRUN_CONFIG_DIR", s.config().string());
  std::string sha = s.add(id_of(1), "data", "a.txt", 1);
  auto states = std::make_shared<kestrun::shell::StateRegistry>();
  kestrun::commands::register_managed_states(*states);
  auto d = kestrun::commands::Dispatcher::with_all_commands(
      kestrun::commands::make_context(states, nullptr));

  auto listed = kestrun_test::invoke_json(*d, "shared_files_list", "{}");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed_ids(nlohmann::ordered_json::parse(listed.text)),
            std::vector<std::string>{id_of(1)});
  auto used = kestrun_test::invoke_json(*d, "shared_files_usage", "{}");
  EXPECT_EQ(used.text, R"({"bytes":4,"files":1})");
  auto path = kestrun_test::invoke_json(*d, "shared_file_path", R"({"id":")" + id_of(1) + "\"}");
  EXPECT_EQ(json::parse(path.text), s.blob(sha, "a.txt").string());
  auto no_id = kestrun_test::invoke_json(*d, "shared_file_remove", "{}");
  EXPECT_FALSE(no_id.ok);
  // The error has to name the missing argument.
  EXPECT_NE(no_id.text.find("id"), std::string::npos) << no_id.text;
  auto wrong_type = kestrun_test::invoke_json(*d, "shared_file_reveal", R"({"id":5})");
  EXPECT_FALSE(wrong_type.ok);
  auto removed =
      kestrun_test::invoke_json(*d, "shared_file_remove", R"({"id":")" + id_of(1) + "\"}");
  EXPECT_TRUE(removed.ok);
  // A command with no value to return answers with JSON null.
  EXPECT_EQ(removed.text, "null");
  auto cleared = kestrun_test::invoke_json(*d, "shared_files_clear", "{}");
  // The one entry was removed just before, so nothing is left to count.
  EXPECT_EQ(cleared.text, R"({"bytes":0,"files":0})");
}

TEST(SharedCommands, InvokeToolListsAFixtureStore) {
  Store s;
  s.add(id_of(1), "data", "a.txt", 1);
  // The variable is set for the child process alone; this test's own environment does not change.
  std::string cmd = "KESTRUN_CONFIG_DIR=" + s.config().string() + " " +
                    kestrun_test::test_binary_dir() +
                    "/programs/kestrun-invoke/kestrun-invoke shared_files_list '{}'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  std::array<char, 4096> buf;
  // Reads to the end before pclose, which waits for the child: a child blocked on a full pipe
  // would never exit.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // With exceptions off, bad JSON gives a discarded value, which fails the array check below and
  // prints the raw output.
  auto v = json::parse(out, nullptr, false);
  ASSERT_TRUE(v.is_array()) << out;
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["id"], id_of(1));
  EXPECT_EQ(v[0]["name"], "a.txt");
}

// The desktop installs the shell's opener; without one nothing is shown and
// the command says why.
TEST(SharedCommands, RevealWithoutALauncherFails) {
  // No RevealStub here, so the launcher is unset.
  Store s;
  s.add(id_of(1), "data", "a.txt", 1);
  auto r = reveal(s.root(), id_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no desktop launcher is available");
}
