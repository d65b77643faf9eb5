/*
 * Copies recorded sessions between the brel tree and the application's tree and checks what
 * arrives on disk. Each test writes session files into a CopyHome, calls session_copy_to_app or
 * session_copy_to_area, and reads back the file whose path the result names. A copy gets a new id
 * in its header and file name, and takes along its side folder and, from the brel tree, the blobs
 * it refers to. Refusals are compared by their exact message, and a failed copy must leave no
 * files behind. The helpers for stamps, folder names and tree copies are tested on their own.
 */
#include "src/setup/session_copy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/system/os_error.hpp"
#include "src/setup/import_fs.hpp"
#include "tests/unit/setup/brel_tree_fixture.hpp"
#include "tests/unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// The keys are deliberately not in alphabetical order: a copied header is written out from the
// parsed value with sorted keys, so the expected texts below differ from this one.
const std::string kHeader =
    R"({"type":"session","id":"old-id","timestamp":"2025-01-01T00:00:00Z","cwd":"/w","title":"t"})";

// The brel tree's home with both sessions folders made, and session files
// of any content written into them.
struct CopyHome : kestrun_test::BrelTreeFixture {
  // Built from `brel` of the base class, which is initialised before this field.
  fs::path brel_agent = brel / "agent";

  // Both sessions folders exist from the start, so a test about a missing one has to remove it.
  CopyHome() {
    fs::create_directories(agent / "sessions");
    fs::create_directories(brel_agent / "sessions");
  }
  fs::path write_brel_session(const std::string& project, const std::string& name,
                              const std::string& content) const {
    fs::path p = brel_agent / "sessions" / project / name;
    write_file(p, content);
    return p;
  }
  fs::path write_app_session(const std::string& project, const std::string& name,
                             const std::string& content) const {
    fs::path p = agent / "sessions" / project / name;
    write_file(p, content);
    return p;
  }
};

// The files below a folder, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  // A missing root gives an empty set, since iterating over it would throw.
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Folders get a trailing "/", so the comparisons also notice an empty folder left behind or a
    // file where a folder belongs.
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

// The two commands name the new file differently: "path" from session_copy_to_app and
// "sessionFile" from session_copy_to_area. On failure the test is marked failed and an empty
// string is returned, so callers that go on work with an empty path.
std::string copied_path(const CmdResult<nlohmann::ordered_json>& r, const char* member) {
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return {};
  return r->at(member).get<std::string>();
}

// The new id from a copy's file name "<stamp>_<uuid>.jsonl".
std::string id_of(const fs::path& copy) {
  std::string name = copy.filename().string();
  // The stamp holds no underscore, so the first one ends it, and a UUID with its hyphens has 36
  // characters.
  return name.substr(name.find('_') + 1, 36);
}

const std::string kDigest(64, 'a');
// 64 hex digits ending in upper case, used to show that blob names are matched with their case.
const std::string kOther = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF";

}  // namespace

// The time of day 09:05:01.042 becomes 09-05-01-042: fields are padded, and "-" replaces the
// colons and the dot, so the stamp can be used in a file name.
TEST(CopyStamp, MillisecondsAndNoDots) {
  using namespace std::chrono;
  sys_days day = year{2025} / March / 7;
  auto when = day + hours{9} + minutes{5} + seconds{1} + milliseconds{42};
  EXPECT_EQ(copy_stamp(when), "2025-03-07T09-05-01-042Z");
}

// Below the home folder the name is "-" and the relative path; the temporary folder gets "-tmp" in
// front; other paths are wrapped in "--". Slashes, backslashes and colons become "-".
// "/home/username" shows that the home folder is matched by whole path parts, not as a text
// prefix.
TEST(ProjectFolderName, HomeTemporaryAndOtherFolders) {
  ScopedEnv env;
  env.set("HOME", "/home/user").set("TMPDIR", "/tmp");
  struct Case {
    const char* cwd;
    const char* expected;
  } cases[] = {
      {"/home/user/projects/site", "-projects-site"},
      {"/home/user", "-"},
      {"/tmp", "-tmp"},
      {"/tmp/a/b", "-tmp-a-b"},
      {"/srv/data", "--srv-data--"},
      {"/home/username", "--home-username--"},
      {"/srv/c:d\\e", "--srv-c-d-e--"},
  };
  for (const auto& c : cases) EXPECT_EQ(project_folder_name(c.cwd), c.expected) << c.cwd;
}

// Only the header is parsed and written anew, which also drops its CRLF or trailing spaces. Other
// lines keep their own line ends, but each invalid UTF-8 byte becomes U+FFFD. A last line without
// a newline is taken as unfinished and dropped.
TEST(SessionCopy, RewritesTheHeaderAndCopiesTheOtherLinesAsRead) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;  // "{ID}" stands for the new id
  } cases[] = {
      {"header first, CRLF", kHeader + "\r\n" + R"({"type":"message","text":"a"})" + "\r\n",
       R"({"cwd":"/w","id":"{ID}","timestamp":"2025-01-01T00:00:00Z","title":"t","type":"session"})"
       "\n"
       R"({"type":"message","text":"a"})"
       "\r\n"},
      {"title line first", std::string(R"({"type":"title","title":"x"})") + "\n" + kHeader + "  \n",
       std::string(R"({"type":"title","title":"x"})") + "\n" +
           R"({"cwd":"/w","id":"{ID}","timestamp":"2025-01-01T00:00:00Z","title":"t","type":"session"})"
           "\n"},
      {"header without id, invalid UTF-8 in a message",
       std::string(R"({"type":"session","cwd":"/w"})") + "\n" + "{\"text\":\"a\xff\xfe b\"}\n",
       std::string(R"({"cwd":"/w","id":"{ID}","type":"session"})") + "\n" +
           "{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD b\"}\n"},
      {"last line without newline dropped",
       kHeader + "\n" + R"({"type":"message"})" + "\n" + R"({"type":"mess)",
       R"({"cwd":"/w","id":"{ID}","timestamp":"2025-01-01T00:00:00Z","title":"t","type":"session"})"
       "\n"
       R"({"type":"message"})"
       "\n"},
  };
  for (const auto& c : cases) {
    CopyHome h;
    fs::path source = h.write_brel_session("-proj", "a.jsonl", c.source);
    fs::path copy = copied_path(session_copy_to_app(source.string()), "path");
    ASSERT_FALSE(copy.empty()) << c.name;
    // The id comes from the file name and is then expected in the header, so this comparison also
    // proves that the two agree.
    std::string expected = std::regex_replace(c.expected, std::regex("\\{ID\\}"), id_of(copy));
    EXPECT_EQ(read_file(copy), expected) << c.name;
    EXPECT_EQ(read_file(source), c.source) << c.name;
    EXPECT_EQ(copy.parent_path(), h.agent / "sessions/-proj") << c.name;
    // The stamp, then a random UUID: the "4" is its version, and [89ab] the variant digit.
    EXPECT_TRUE(std::regex_match(
        copy.filename().string(),
        std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}Z_"
                   "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jsonl")))
        << copy;
    // The project folder holds the copy alone, so no temporary file stays behind.
    EXPECT_EQ(files_below(h.agent / "sessions/-proj"), std::set<std::string>{copy.filename()})
        << c.name;
  }
}

// With no cwd passed, the header keeps "/w" and the copy lands beside its source. Only the new
// stamp and id keep the two apart.
TEST(SessionCopy, ToAreaWithoutCwdStaysInTheProjectFolderWithANewId) {
  CopyHome h;
  fs::path source = h.write_app_session("-proj", "a.jsonl", kHeader + "\n");
  fs::path copy = copied_path(session_copy_to_area(source.string(), std::nullopt), "sessionFile");
  EXPECT_EQ(copy.parent_path(), h.agent / "sessions/-proj");
  EXPECT_NE(copy, source);
  EXPECT_EQ(read_file(copy),
            R"({"cwd":"/w","id":")" + id_of(copy) +
                R"(","timestamp":"2025-01-01T00:00:00Z","title":"t","type":"session"})"
                "\n");
}

TEST(SessionCopy, ToAreaWithCwdUsesTheProjectFolderAndTheTextAsPassed) {
  CopyHome h;
  // The chosen folder has to exist, or the command refuses it.
  fs::create_directories(h.home / "other");
  fs::path source = h.write_brel_session("-proj", "a.jsonl", kHeader + "\n");
  // Passed with a trailing "/": the header keeps it, the folder name does not.
  std::string cwd = (h.home / "other").string() + "/";
  fs::path copy = copied_path(session_copy_to_area(source.string(), cwd), "sessionFile");
  // The source sits in "-proj" of the brel tree, so the target folder follows the cwd that was
  // passed and not the source's project.
  EXPECT_EQ(copy.parent_path(), h.agent / "sessions/-other");
  auto header = nlohmann::json::parse(read_file(copy));
  EXPECT_EQ(header["cwd"], cwd);
}

TEST(SessionCopy, RefusalsOfSessionCopyToArea) {
  CopyHome h;
  fs::path good = h.write_app_session("p", "a.jsonl", kHeader + "\n");
  h.write_app_session("p", "b.JSONL", kHeader + "\n");
  h.write_app_session("p", ".jsonl", kHeader + "\n");
  // The header is on the third line, after a title and another record, and is not accepted there.
  // A header right after a title line is, as the rewriting test shows.
  h.write_app_session("p", "nohead.jsonl",
                      "{\"type\":\"title\"}\n{\"type\":\"x\"}\n" + kHeader + "\n");
  // Lies directly in the sessions folder, without a project folder between, and so counts as
  // outside.
  write_file(h.agent / "sessions/flat.jsonl", kHeader + "\n");
  write_file(h.dir / "elsewhere/p/x.jsonl", kHeader + "\n");
  write_file(h.dir / "a-file", "");
  const std::string outside = "a conversa não está numa pasta de conversas do app";
  std::string sessions = (h.agent / "sessions").string();
  // A cwd must be an existing folder. A path with ".." is refused even though it leads to the good
  // file. Names are strict too: the extension is matched with its case, and ".jsonl" alone has no
  // session name.
  struct Case {
    std::string path;
    std::optional<std::string> cwd;
    std::string error;
  } cases[] = {
      {good.string(), "relative/dir", "a pasta escolhida não existe: relative/dir"},
      {good.string(), "", "a pasta escolhida não existe: "},
      {good.string(), (h.dir / "missing").string(),
       "a pasta escolhida não existe: " + (h.dir / "missing").string()},
      {good.string(), (h.dir / "a-file").string(),
       "a pasta escolhida não existe: " + (h.dir / "a-file").string()},
      {sessions + "/p/../p/a.jsonl", std::nullopt, outside},
      {sessions + "/p/b.JSONL", std::nullopt, "conversa não encontrada"},
      {sessions + "/p/.jsonl", std::nullopt, "conversa não encontrada"},
      {sessions + "/p/missing.jsonl", std::nullopt, "conversa não encontrada"},
      {sessions + "/p", std::nullopt, "conversa não encontrada"},
      {sessions + "/flat.jsonl", std::nullopt, outside},
      {(h.dir / "elsewhere/p/x.jsonl").string(), std::nullopt, outside},
      {sessions + "/p/nohead.jsonl", std::nullopt, "a conversa não tem um cabeçalho de sessão"},
  };
  for (const auto& c : cases) {
    auto r = session_copy_to_area(c.path, c.cwd);
    // error() may be read only from a failed result, so an unexpected success ends the test here.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
  }
  // Nothing was created by any refusal.
  EXPECT_EQ(files_below(h.agent / "sessions"),
            (std::set<std::string>{"p/", "p/a.jsonl", "p/b.JSONL", "p/.jsonl", "p/nohead.jsonl",
                                   "flat.jsonl"}));
}

TEST(SessionCopy, RefusalsOfSessionCopyToApp) {
  {
    CopyHome h;
    // With this value no brel folder is found. The session file passed was never written, yet the
    // message is about the folder, so that check comes before any look at the file.
    h.env.set("NOX_CONFIG_DIR", ".kestrun");
    auto r = session_copy_to_app((h.agent / "sessions/p/a.jsonl").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "brel do Windows não encontrado");
  }
  {
    CopyHome h;
    // The brel folder itself remains, so this reaches the second check, which has its own message.
    fs::remove_all(h.brel_agent / "sessions");
    auto r = session_copy_to_app((h.brel_agent / "sessions/p/a.jsonl").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "pasta de conversas do brel do Windows não encontrada");
  }
  CopyHome h;
  fs::path good = h.write_brel_session("p", "a.jsonl", kHeader + "\n");
  fs::path app = h.write_app_session("p", "a.jsonl", kHeader + "\n");
  // A folder with a session's name gets the "outside" message, not the one for a missing file.
  fs::create_directories(h.brel_agent / "sessions/p/dir.jsonl");
  std::string sessions = (h.brel_agent / "sessions").string();
  const std::string outside = "a conversa não está na pasta do brel do Windows";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {sessions + "/p/../p/a.jsonl", outside},
      {app.string(), outside},
      {sessions + "/p/dir.jsonl", outside},
      {sessions + "/p/a.JSONL", "conversa não encontrada"},
      {sessions + "/p/missing.jsonl", "conversa não encontrada"},
  };
  for (const auto& c : cases) {
    auto r = session_copy_to_app(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error) << c.path;
  }
  // The good path is accepted in the same home, so the refusals above come from the paths and not
  // from the setup.
  EXPECT_TRUE(session_copy_to_app(good.string()));
}

// Plants near misses around each rule for finding blobs and gives each a matching blob file, so a
// rule that is too loose shows up as an extra file.
TEST(SessionCopy, BringsTheSideFolderAndTheReferencedBlobs) {
  CopyHome h;
  // A reference needs exactly 64 hex digits. The 63-digit one must not pick up the blob with one
  // more "c", and the 65-digit one must not be cut down to the blob of 64 "b"s.
  std::string lines = kHeader + "\n" + "{\"image\":\"blob:sha256:" + kDigest + "\"}\n" +
                      "{\"short\":\"blob:sha256:" + std::string(63, 'c') + "\"}\n" +
                      "{\"long\":\"blob:sha256:" + std::string(65, 'b') + "\"}\n";
  fs::path source = h.write_brel_session("p", "a.jsonl", lines);
  // References are also read from .jsonl files directly in the side folder, but not from deeper
  // folders or from other file types such as notes.txt.
  write_file(h.brel_agent / "sessions/p/a/sub.jsonl", "blob:sha256:" + kOther + "\n");
  write_file(h.brel_agent / "sessions/p/a/deeper/x.jsonl", "blob:sha256:" + std::string(64, 'd'));
  write_file(h.brel_agent / "sessions/p/a/notes.txt", "blob:sha256:" + std::string(64, 'e'));
  fs::path blobs = h.brel_agent / "blobs";
  // A digest brings the blob of that exact name and those with "." and any ending after it, so the
  // name with an "x" appended stays. The lower-case twin of kOther stays too.
  for (const std::string& name : std::vector<std::string>{
           kDigest, kDigest + ".png", kDigest + ".thumb.webp", kDigest + "x", std::string(64, 'b'),
           std::string(63, 'c') + "c", kOther + ".jpg",
           "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.jpg",
           std::string(64, 'd'), std::string(64, 'e')}) {
    write_file(blobs / name, "blob " + name);
  }
  // A blob the application already has is not replaced.
  write_file(h.agent / "blobs" / (kDigest + ".png"), "mine");

  fs::path copy = copied_path(session_copy_to_app(source.string()), "path");
  fs::path side = copy;
  // Without an argument this removes ".jsonl": the side folder bears the name of its session file.
  side.replace_extension();
  // The whole side folder is copied, including the two files whose references were not followed.
  EXPECT_EQ(files_below(side),
            (std::set<std::string>{"sub.jsonl", "deeper/", "deeper/x.jsonl", "notes.txt"}));
  EXPECT_EQ(
      files_below(h.agent / "blobs"),
      (std::set<std::string>{kDigest, kDigest + ".png", kDigest + ".thumb.webp", kOther + ".jpg"}));
  EXPECT_EQ(read_file(h.agent / "blobs" / kDigest), "blob " + kDigest);
  EXPECT_EQ(read_file(h.agent / "blobs" / (kDigest + ".png")), "mine");
}

TEST(SessionCopy, WithinTheApplicationsFolderOnlyTheSideFolderIsCopied) {
  CopyHome h;
  fs::path source =
      h.write_app_session("p", "a.jsonl", kHeader + "\n" + "blob:sha256:" + kDigest + "\n");
  write_file(h.agent / "sessions/p/a/side.txt", "side");
  // Present only so that a wrong fetch from the brel tree would be noticed.
  write_file(h.brel_agent / "blobs" / kDigest, "x");
  fs::path copy = copied_path(session_copy_to_area(source.string(), std::nullopt), "sessionFile");
  fs::path side = copy;
  side.replace_extension();
  EXPECT_EQ(read_file(side / "side.txt"), "side");
  // A source in the application's own tree triggers no blob copy, so not even the folder is made.
  EXPECT_FALSE(fs::exists(h.agent / "blobs"));
}

// The side folder and the blob folder are created on demand, so a plain session adds nothing but
// its own file.
TEST(SessionCopy, NoSideFolderAndNoReferencesCreateNoBlobFolder) {
  CopyHome h;
  fs::path source = h.write_brel_session("p", "a.jsonl", kHeader + "\n");
  fs::path copy = copied_path(session_copy_to_app(source.string()), "path");
  fs::path side = copy;
  side.replace_extension();
  EXPECT_FALSE(fs::exists(side));
  EXPECT_FALSE(fs::exists(h.agent / "blobs"));
}

// The companions are the side folder and the blobs. Whichever of them fails, the command has to
// take back everything it has already written.
TEST(SessionCopy, AFailedCompanionCopyLeavesNoCopyBehind) {
  struct Case {
    const char* name;
    void (*break_it)(const CopyHome& h);
    std::string (*error)(const CopyHome& h);
  } cases[] = {
      {"blob folder cannot be made",
       [](const CopyHome& h) { write_file(h.agent / "blobs", "a file in the way"); },
       [](const CopyHome& h) { return path_error(h.agent / "blobs", EEXIST); }},
      {"side folder entry cannot be copied",
       [](const CopyHome& h) {
         // The copy follows links here, so one that leads nowhere fails with ENOENT.
         fs::create_symlink(h.dir / "nowhere", h.brel_agent / "sessions/p/a/dangling");
       },
       [](const CopyHome&) { return std::string(); }},
  };
  for (const auto& c : cases) {
    CopyHome h;
    fs::path source =
        h.write_brel_session("p", "a.jsonl", kHeader + "\n" + "blob:sha256:" + kDigest + "\n");
    write_file(h.brel_agent / "sessions/p/a/side.txt", "side");
    write_file(h.brel_agent / "blobs" / kDigest, "x");
    c.break_it(h);
    auto r = session_copy_to_app(source.string());
    ASSERT_FALSE(r) << c.name;
    // An empty text stands for an error that names a folder the test does not fix in advance; that
    // row is checked by a pattern that leaves the folder's name open.
    std::string expected = c.error(h);
    if (expected.empty()) {
      EXPECT_TRUE(std::regex_match(
          r.error().message,
          std::regex(".*/sessions/p/[^/]+/dangling: No such file or directory \\(os error 2\\)")))
          << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, expected) << c.name;
    }
    // Neither the session file nor a half-filled side folder remains. The project folder, made
    // along the way, may stay.
    EXPECT_EQ(files_below(h.agent / "sessions"), std::set<std::string>{"p/"}) << c.name;
  }
}

TEST(CopyTreeKeep, LeavesWhatExistsAndCopiesTheRest) {
  TempDir dir;
  write_file(dir / "from/a.txt", "new");
  write_file(dir / "from/sub/b.txt", "b");
  write_file(dir / "to/a.txt", "old");
  ASSERT_TRUE(copy_tree_keep(dir / "from", dir / "to"));
  // An existing target folder is left alone as a whole: sub/b.txt is not added either, and the
  // call still succeeds.
  EXPECT_EQ(files_below(dir / "to"), std::set<std::string>{"a.txt"});
  EXPECT_EQ(read_file(dir / "to/a.txt"), "old");
  // The same source into a target that does not exist yet is copied in full.
  ASSERT_TRUE(copy_tree_keep(dir / "from", dir / "fresh"));
  EXPECT_EQ(read_file(dir / "fresh/a.txt"), "new");
  EXPECT_EQ(read_file(dir / "fresh/sub/b.txt"), "b");
}

// A header whose value nests without bound is no header: the copy is refused
// rather than written back out recursively.
TEST(SessionCopy, AHeaderNestedPastTheLimitIsNoHeader) {
  CopyHome h;
  // Opened and closed in balance, so this is valid JSON and only its depth can be the reason for
  // the refusal.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fs::path source = h.write_app_session(
      "p", "deep.jsonl", R"({"type":"session","id":"x","cwd":"/w","deep":)" + deep + "}\n");
  auto r = session_copy_to_area(source.string(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a conversa não tem um cabeçalho de sessão");
  // 128 levels still parse.
  const std::string fits = std::string(127, '[') + std::string(127, ']');
  fs::path ok = h.write_app_session(
      "p", "fits.jsonl", R"({"type":"session","id":"x","cwd":"/w","deep":)" + fits + "}\n");
  EXPECT_TRUE(session_copy_to_area(ok.string(), std::nullopt));
}
