/*
 * Covers which shell a terminal may start: the request is matched against the system's list of
 * shells and the SHELL value, both supplied through a ShellSystem so that nothing depends on the
 * machine. Small files in a temporary folder act as the list, and an inotify watch shows whether
 * that list was opened at all.
 */
#include "src/terminal/shell_rules.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/unit/support/test_env.hpp"

using namespace kestrun::terminal;

namespace {

// The end of each refusal; a case puts "o shell '" and the trimmed request in front of it.
const std::string kRefusal = "' não é permitido; use o shell padrão ou um instalado no sistema";

// Whether the file was opened between construction and opened().
class OpenWatch {
 public:
  // Non-blocking, so that opened() answers at once when no event is waiting instead of hanging in
  // read().
  explicit OpenWatch(const std::filesystem::path& file)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  bool opened() {
    char buffer[4096];
    // Reading also consumes the events. With none queued, read() returns -1 and the answer is
    // false.
    return ::read(fd_, buffer, sizeof buffer) > 0;
  }

 private:
  int fd_;
};

}  // namespace

TEST(ShellRules, ChoiceTable) {
  kestrun_test::TempDir dir;
  kestrun_test::write_file(dir / "real-shell", "");
  std::filesystem::create_symlink(dir / "real-shell", dir / "linked-shell");
  // Mixes the forms a list can take: CRLF, padding, a blank line, a commented entry and a trailing
  // comment. /usr/bin/zsh stands before /bin/zsh, so the bare name "zsh" gives the first match,
  // while a full path picks its own entry. The link case expects the listed spelling, not the
  // requested one.
  const std::string listed = "/bin/sh\n/usr/bin/zsh\r\n   /bin/zsh   \n\n# /bin/fish\n/bin/bash\n" +
                             (dir / "real-shell").string() + "\n/bin/dash # login\n";
  kestrun_test::write_file(dir / "shells", listed);

  struct Case {
    const char* name;
    std::optional<std::string> request;
    std::optional<std::string> shell_var;
    bool has_file;
    std::string expected;  // the chosen shell, or the error text
    bool ok = true;
  } cases[] = {
      {"none gives SHELL", std::nullopt, "/opt/my/shell", true, "/opt/my/shell"},
      {"none without SHELL", std::nullopt, std::nullopt, true, "/bin/bash"},
      {"an empty SHELL is still the default", std::nullopt, "", true, ""},
      {"zsh by name", "zsh", "/bin/sh", true, "/usr/bin/zsh"},
      {"trailing slash", "/bin/bash/", "/bin/sh", true, "/bin/bash"},
      {"line with spaces around it", " /bin/zsh\t", "/bin/sh", true, "/bin/zsh"},
      {"commented line allows nothing", "/bin/fish", "/bin/sh", true,
       "o shell '/bin/fish" + kRefusal, false},
      {"same file through a link", (dir / "linked-shell").string(), "/bin/sh", true,
       (dir / "real-shell").string()},
      {"a comment after the path stays in the entry", "/bin/dash # login", "/bin/sh", true,
       "/bin/dash # login"},
      {"no file, no SHELL, bash by name", "bash", std::nullopt, false, "/bin/bash"},
      {"no file refuses other shells", "/bin/zsh", std::nullopt, false,
       "o shell '/bin/zsh" + kRefusal, false},
      {"unlisted SHELL is allowed", "/opt/my/shell", "/opt/my/shell", true, "/opt/my/shell"},
      {"other unlisted refused with trimmed text", "  /usr/local/bin/evil \n", "/opt/my/shell",
       true, "o shell '/usr/local/bin/evil" + kRefusal, false},
  };
  for (const auto& c : cases) {
    ShellSystem system;
    system.shell_var = c.shell_var;
    // The missing path is never created, which stands for a system without a list; /bin/bash is
    // still allowed then.
    system.shells_file = c.has_file ? dir / "shells" : dir / "missing-shells";
    auto chosen = choose_shell(c.request, system);
    // Stops the test on a mismatch, as the next line reads the value or the error depending on
    // `ok`.
    ASSERT_EQ(chosen.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *chosen : chosen.error().message, c.expected) << c.name;
  }
}

TEST(ShellRules, ABlankRequestUsesTheDefaultWithoutReadingTheList) {
  kestrun_test::TempDir dir;
  kestrun_test::write_file(dir / "shells", "/bin/sh\n");
  ShellSystem system;
  system.shell_var = "/bin/unlisted";
  system.shells_file = dir / "shells";
  // U+3000, the ideographic space, counts as blank too, so trimming goes beyond ASCII.
  for (std::optional<std::string> blank :
       {std::optional<std::string>(" \t\u3000"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    // A fresh watch for each request, so that no event from an earlier round is counted.
    OpenWatch watch(system.shells_file);
    auto chosen = choose_shell(blank, system);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "/bin/unlisted");
    EXPECT_FALSE(watch.opened());
  }
  OpenWatch watch(system.shells_file);  // the control: a real request reads it
  EXPECT_EQ(*choose_shell(std::string("sh"), system), "/bin/sh");
  EXPECT_TRUE(watch.opened());
}

TEST(ShellRules, ShellsFileLines) {
  // Comment lines are dropped even when indented, and both CRLF and padding are trimmed.
  EXPECT_EQ(parse_shells_file("# list\n/bin/sh\r\n\n  /bin/zsh  \n\t#/bin/x\n/bin/bash"),
            (std::vector<std::string>{"/bin/sh", "/bin/zsh", "/bin/bash"}));
  EXPECT_TRUE(parse_shells_file("").empty());
}

TEST(ShellRules, TheLoginShellBecomesShellOnlyWhenTheApplicationHasNone) {
  // shell_var stays unset throughout: the first call has no login shell to offer, the second does.
  ShellSystem system;
  EXPECT_TRUE(login_shell_edits(system).empty());
  system.login_shell = "/usr/bin/fish";
  auto edits = login_shell_edits(system);
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].name, "SHELL");
  EXPECT_EQ(edits[0].value, "/usr/bin/fish");
}
