/*
 * Pins down which paths may be written, how base64 contents are decoded and what is left on disk
 * afterwards. The guard cases go through a helper that turns the verdict into a string, so one
 * comparison covers both the decision and its message. The write cases call fs_write or
 * fs_write_checked and then look at the file system, since a refusal must also leave nothing
 * behind. Tests that touch paths first build a private home folder and point HOME at it. Messages
 * are compared in full, so rewording an error text breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/workspace/files.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::workspace;
using kestrun_test::read_file;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// Follows the path in the message for a leading "." or a ".." part; it names no protected place,
// unlike refusal().
const std::string kDots = ": caminho com . ou .. não é aceito para gravação";

// The path has to be given exactly as the caller passed it to the guard: the message repeats it
// unchanged, with doubled or trailing slashes.
std::string refusal(const std::string& path, const std::string& label) {
  return path + ": o app não grava em " + label + "; edite esse arquivo fora do app";
}

// Members are destroyed in reverse order, so env goes first and the folder in dir outlives it.
struct WriteHome {
  WriteHome() {
    // canonical() needs an existing path, so links are resolved in the temporary folder before
    // "home" is appended and created.
    home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home);
    // The config variables are cleared because a value from the machine could move the protected
    // config folder away from ~/.kestrun, and the table expects it there.
    env.set("HOME", home.string()).unset("KESTRUN_CONFIG_DIR").unset("NOX_CONFIG_DIR");
  }
  TempDir dir;
  fs::path home;
  ScopedEnv env;
};

// Runs the guard and gives "" when the path may be written.
std::string guard(const std::string& path, const fs::path& home) {
  // The error is read only when the result is false; an allowed path carries none.
  auto r = check_write_path(path, home);
  return r ? std::string() : r.error().message;
}

}  // namespace

TEST(CheckWritePath, Table) {
  WriteHome h;
  const std::string H = h.home.string();
  // Only .bashrc exists; .zshrc, .ssh and the others do not, so the table covers protected names
  // with and without a file behind them.
  write_file(h.home / ".bashrc", "# rc");
  struct Case {
    std::string path;
    std::string expected;  // "" = allowed
  };
  // Protected folders match by whole path parts: ~/.ssh and everything below it are refused,
  // ~/.sshx is not. A "." part is refused only at the start of a relative path, so a/./b passes,
  // while ".." is refused anywhere. The empty path passes here and fails later, at the write
  // itself.
  const Case cases[] = {
      {H + "/.ssh/config", refusal(H + "/.ssh/config", "chaves SSH")},
      {H + "/.ssh", refusal(H + "/.ssh", "chaves SSH")},
      {H + "/.ssh/", refusal(H + "/.ssh/", "chaves SSH")},
      {H + "/.sshx/config", ""},
      {H + "/.gnupg/new.key", refusal(H + "/.gnupg/new.key", "chaves GPG")},
      {H + "/.config/fish/config.fish",
       refusal(H + "/.config/fish/config.fish", "configuração do shell")},
      {H + "/.config/environment.d/x.conf",
       refusal(H + "/.config/environment.d/x.conf", "configuração do shell")},
      {H + "/.config/other/x", ""},
      {H + "/.local/bin/tool", refusal(H + "/.local/bin/tool", "programas do PATH")},
      {H + "/.kestrun/tools.json", refusal(H + "/.kestrun/tools.json", "registro do instalador")},
      {H + "/.kestrun/agent/settings.json",
       refusal(H + "/.kestrun/agent/settings.json", "configuração do motor")},
      {H + "/.kestrun/canvas/x.json", ""},
      {H + "/.brel/plugins/p/x", refusal(H + "/.brel/plugins/p/x", "plugins do motor")},
      {H + "/.gitconfig", refusal(H + "/.gitconfig", "configuração do git")},
      {H + "//.bashrc", refusal(H + "//.bashrc", "configuração do shell")},
      {H + "/./.zshrc", refusal(H + "/./.zshrc", "configuração do shell")},
      {"./x", "./x" + kDots},
      {".", "." + kDots},
      {"a/../b", "a/../b" + kDots},
      {"/tmp/a/../b", "/tmp/a/../b" + kDots},
      {"/x/..", "/x/.." + kDots},
      {H + "/a/./b", ""},
      {"a/./b", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guard(c.path, h.home), c.expected) << c.path;
}

TEST(CheckWritePath, LinksIntoProtectedPlaces) {
  WriteHome h;
  write_file(h.home / ".bashrc", "# rc");
  fs::path k = h.dir / "k";
  // The link lies outside home and has a harmless name, so only following it reveals the protected
  // target. The message still shows the link's own path.
  fs::create_symlink(h.home / ".bashrc", k);
  EXPECT_EQ(guard(k.string(), h.home), refusal(k.string(), "configuração do shell"));

  // A protected folder that is itself a link elsewhere.
  fs::path d = h.dir / "D";
  fs::create_directories(d / "systemd/user");
  // The unit path never mentions .config; it is refused because the protected folder is resolved
  // through this link as well, down to D/systemd/user.
  fs::create_directory_symlink(d, h.home / ".config");
  std::string unit = (d / "systemd/user/x.service").string();
  EXPECT_EQ(guard(unit, h.home), refusal(unit, "serviços do sistema"));

  // A relative path is judged from the working folder.
  fs::path old = fs::current_path();
  // The working folder belongs to the whole process, so the old one is put back below. EXPECT does
  // not leave the test on failure, so that line is still reached.
  fs::current_path(h.home);
  EXPECT_EQ(guard(".ssh/id", h.home), refusal(".ssh/id", "chaves SSH"));
  EXPECT_EQ(guard("notes.txt", h.home), "");
  fs::current_path(old);
}

TEST(CheckWritePath, AbsoluteConfigDirAndUnknownHome) {
  WriteHome h;
  fs::path x = h.dir / "X";
  h.env.set("KESTRUN_CONFIG_DIR", x.string());
  EXPECT_EQ(guard((x / "tools.json").string(), h.home),
            refusal((x / "tools.json").string(), "registro do instalador"));
  // The variable replaces the default folder rather than adding to it, so the same file name under
  // home is no longer protected.
  EXPECT_EQ(guard((h.home / ".kestrun/tools.json").string(), h.home), "");

  // Without a home folder nothing is written.
  EXPECT_EQ(guard("/tmp/x", fs::path()), "/tmp/x: diretório home desconhecido");
  // The dot rule is checked before the missing home, so its message wins.
  EXPECT_EQ(guard("./x", fs::path()), "./x" + kDots);
}

TEST(DecodeContents, LenientBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Line breaks are skipped, and decoding ends at the first "=", so the text after it does not
  // matter. Missing padding is accepted: "bG8" holds 18 bits, giving two bytes with two bits
  // dropped. A lone "a" has only 6 bits, so it gives no byte but is no error. Spaces, tabs, the
  // URL-safe "-" and "_" and non-ASCII bytes are errors.
  const Case cases[] = {
      {"aGVsbG8=", true, "hello"},
      {"aGVs\r\nbG8=", true, "hello"},
      {"aGVs\nbG8", true, "hello"},
      {"aGVsbG8=!! not base64", true, "hello"},
      {"a", true, ""},
      {"", true, ""},
      {"aGVs bG8=", false, ""},
      {"aGV\t", false, ""},
      {"aGV-", false, ""},
      {"aGV_", false, ""},
      {"aGV\xC3\xA7", false, ""},
  };
  for (const auto& c : cases) {
    auto r = decode_contents("p", c.text, true);
    // ASSERT, because the branches below read either the value or the error, and only one of them
    // exists.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    } else {
      EXPECT_EQ(r.error().message, "p: invalid base64");
    }
  }
  auto plain = decode_contents("p", "not = base64", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "not = base64");
}

TEST(FsWrite, WritesTextAndBase64AndRefusesGuardedPaths) {
  WriteHome h;
  // The "out" folder is not created here, so the write has to create missing parent folders.
  fs::path f = h.dir / "out/a.txt";
  ASSERT_TRUE(fs_write(f.string(), "olá", std::nullopt));
  EXPECT_EQ(read_file(f), "olá");
  ASSERT_TRUE(fs_write(f.string(), "aGVsbG8=", true));
  EXPECT_EQ(read_file(f), "hello");
  // The space makes the text invalid. The file must still hold "hello" afterwards, so decoding has
  // to finish before the file is opened for writing.
  auto bad = fs_write(f.string(), "a b", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, f.string() + ": invalid base64");
  EXPECT_EQ(read_file(f), "hello");

  std::string ssh = (h.home / ".ssh/config").string();
  auto refused = fs_write(ssh, "Host *", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, refusal(ssh, "chaves SSH"));
  EXPECT_FALSE(fs::exists(ssh));
}

TEST(FsWrite, EmptyPathFailsWithTheSystemErrorAndLeavesNothing) {
  WriteHome h;
  fs::path work = h.dir / "cwd";
  fs::create_directories(work);
  fs::path old = fs::current_path();
  // An empty working folder makes visible anything that is created relative to it by mistake.
  fs::current_path(work);
  auto r = fs_write("", "x", false);
  // Restored before the first ASSERT, which would leave the test and keep the process in this
  // folder.
  fs::current_path(old);
  ASSERT_FALSE(r);
  // The message starts with a colon because the path in front of it is empty.
  EXPECT_EQ(r.error().message, ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(work));
}

TEST(FsWriteChecked, ConflictForceAndOrderOfChecks) {
  WriteHome h;
  const std::string f = (h.dir / "c.txt").string();

  // A file that does not exist is written whatever the expected time.
  auto created = fs_write_checked(f, "one", std::nullopt, 12345, std::nullopt);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->conflict);
  auto st = fs_stat(f);
  ASSERT_TRUE(st);
  EXPECT_EQ(created->mtime, st->mtime);

  // A stale expected time is a conflict: the file stays as it was.
  auto conflict = fs_write_checked(f, "two", std::nullopt, st->mtime + 1, std::nullopt);
  ASSERT_TRUE(conflict);
  EXPECT_TRUE(conflict->conflict);
  EXPECT_EQ(conflict->mtime, st->mtime);
  EXPECT_EQ(conflict->to_json().dump(),
            R"({"conflict":true,"mtime":)" + std::to_string(st->mtime) + "}");
  EXPECT_EQ(read_file(f), "one");

  // The time read after the first write still matches, because the conflicting call did not touch
  // the file.
  auto matching = fs_write_checked(f, "three", std::nullopt, st->mtime, std::nullopt);
  ASSERT_TRUE(matching);
  EXPECT_FALSE(matching->conflict);
  EXPECT_EQ(read_file(f), "three");

  // An expected time of 1 would be a conflict; the last argument, true, overrides it.
  auto forced = fs_write_checked(f, "four", std::nullopt, 1, true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->conflict);
  EXPECT_EQ(read_file(f), "four");

  auto unchecked = fs_write_checked(f, "five", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(read_file(f), "five");

  // Contents first, then the guard, then base64.
  std::string ssh = (h.home / ".ssh/x").string();
  auto no_text = fs_write_checked(ssh, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().message, ssh + ": no contents");
  // "!!" is not base64 and the path is protected; getting the guard's message proves that decoding
  // comes later.
  auto guarded = fs_write_checked(ssh, "!!", true, std::nullopt, std::nullopt);
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error().message, refusal(ssh, "chaves SSH"));
}

TEST(FsWrite, EmbeddedNulNeverReachesAShorterPath) {
  WriteHome h;
  using namespace std::string_literals;
  // The guard sees a harmless name; the system calls would see ~/.zshrc.
  const std::string sneaky = (h.home / ".zshrc").string() + "\0.txt"s;
  auto w = fs_write(sneaky, "evil", false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, sneaky + ": file name contained an unexpected NUL byte");
  auto c = fs_write_checked(sneaky, "evil", false, 1, std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_FALSE(fs::exists(h.home / ".zshrc"));
  EXPECT_TRUE(fs::is_empty(h.home));

  write_file(h.dir / "f", "x");
  EXPECT_FALSE(fs_read((h.dir / "f").string() + "\0"s));
  // In the batch call a bad path gives a null entry instead of failing the whole call.
  EXPECT_TRUE((*fs_stat_many({(h.dir / "f").string() + "\0"s}))[0].is_null());
}
