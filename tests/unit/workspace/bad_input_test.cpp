// Hostile things in the folders the file commands reach: FIFOs where files
// are expected, a link swapped while a write runs, a repository whose
// configuration names filter programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "src/workspace/files.hpp"
#include "src/workspace/git.hpp"
#include "unit/support/git_env.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using kestrun_test::QuietGit;
using kestrun_test::read_file;
using kestrun_test::run_git;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using kestrun_test::write_file;

namespace {

// Runs `call` and waits for it up to a deadline; a call still waiting then
// fails the test, and opening the FIFOs for writing releases it.
template <class F>
auto answered_in_time(const std::vector<fs::path>& fifos, F call) {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited on a FIFO";
    for (const auto& fifo : fifos) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  return pending.get();
}

}  // namespace

TEST(BadInputFifo, ReadsFailAtOnceAndTheListingStillShowsIt) {
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string expected = fifo.string() + ": not a regular file (a pipe, socket or device)";

  auto listed =
      answered_in_time({fifo}, [&] { return workspace::fs_list(dir.path().string(), true, true); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "pipe");
  EXPECT_EQ((*listed)[0]["isDir"], false);

  auto text = answered_in_time({fifo}, [&] { return workspace::fs_read(fifo.string()); });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, expected);
  auto bytes =
      answered_in_time({fifo}, [&] { return workspace::fs_read_bytes(fifo.string(), 100); });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, expected);
  // A folder keeps the system's text.
  auto folder = workspace::fs_read(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, dir.path().string() + ": Is a directory (os error 21)");
}

TEST(BadInputFifo, IgnoreFilesThatAreFifosDoNotHoldTheListing) {
  QuietGit quiet;
  TempDir dir;
  // A repository whose .gitignore is a FIFO, and a folder whose .git is one.
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  run_git(repo, {"init", "-q"});
  ASSERT_EQ(::mkfifo((repo / ".gitignore").c_str(), 0600), 0);
  const fs::path fake = dir / "fake";
  fs::create_directories(fake);
  ASSERT_EQ(::mkfifo((fake / ".git").c_str(), 0600), 0);
  write_file(fake / "f.txt", "x");

  auto in_repo = answered_in_time({repo / ".gitignore"},
                                  [&] { return workspace::fs_list(repo.string(), true, false); });
  ASSERT_TRUE(in_repo);
  EXPECT_EQ(in_repo->size(), 1u);  // the FIFO itself; .git is never listed
  auto in_fake = answered_in_time({fake / ".git"},
                                  [&] { return workspace::fs_list(fake.string(), false, false); });
  ASSERT_TRUE(in_fake);
  EXPECT_EQ(in_fake->size(), 1u);
}

// A link in the folder being edited is swapped between a harmless file and a
// protected one while writes run through it: the protected file is never
// written, whichever way each write goes.
TEST(BadInputLinkRace, TheGuardAndTheWriteActOnOneResolution) {
  TempDir dir;
  ScopedEnv env;
  const fs::path home = fs::canonical(dir.path()) / "home";
  env.set("HOME", home.string()).unset("KESTRUN_CONFIG_DIR").unset("NOX_CONFIG_DIR");
  write_file(home / ".bashrc", "# rc");
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  write_file(ws / "harmless", "");
  const fs::path link = ws / "sw";
  fs::create_symlink(ws / "harmless", link);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path spare = ws / ".sw.next";
    for (bool toward_rc = true; !stop.load(); toward_rc = !toward_rc) {
      std::error_code ec;
      fs::remove(spare, ec);
      fs::create_symlink(toward_rc ? home / ".bashrc" : ws / "harmless", spare, ec);
      fs::rename(spare, link, ec);
    }
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    auto r = workspace::fs_write(link.string(), "payload " + std::to_string(i), false);
    (r ? written : refused) += 1;
    if (read_file(home / ".bashrc") != "# rc") {
      ADD_FAILURE() << "the protected file was written at attempt " << i;
      break;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_file(home / ".bashrc"), "# rc");
  EXPECT_GT(written + refused, 0);
}

TEST(GitFilters, DriverNamesFromTheConfigListing) {
  using kestrun::workspace::git::filter_driver_names;
  struct Case {
    std::string listing;
    std::vector<std::string> names;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"", {}},
      {"filter.lfs.clean\0filter.lfs.smudge\0filter.lfs.required\0"s, {"lfs"}},
      {"filter.a.b.clean\0filter.x.process\0"s, {"a.b", "x"}},
      {"filter.noname\0core.x\0filter..clean\0"s, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_driver_names(c.listing), c.names);
  }
}

// The repository's configuration names a clean filter that leaves a marker;
// neither the diff nor the status may start it.
TEST(GitFilters, TheRepositorysFilterProgramsNeverRun) {
  QuietGit quiet;
  TempDir dir;
  const fs::path root = dir / "repo";
  fs::create_directories(root);
  run_git(root, {"init", "-q"});
  write_file(root / ".gitattributes", "*.txt filter=evil\n");
  write_file(root / "a.txt", "one\n");
  run_git(root, {"add", "-A"});
  run_git(root, {"commit", "-q", "-m", "c"});
  const fs::path marker = dir / "ran";
  run_git(root, {"config", "filter.evil.clean", "touch '" + marker.string() + "'; cat"});
  run_git(root, {"config", "filter.evil.required", "true"});
  write_file(root / "a.txt", "two\n");

  auto diff = workspace::git::git_diff_file(root.string(), "a.txt");
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_NE(diff->find("+two"), std::string::npos) << *diff;
  auto status = workspace::git::git_status(root.string());
  ASSERT_TRUE(status.is_object());
  EXPECT_FALSE(fs::exists(marker));
}
