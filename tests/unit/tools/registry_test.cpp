#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "src/tools/registry.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

using namespace kestrun::tools;
using tools_test::read_file;
using tools_test::World;
using tools_test::write_file;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(PublishFile, CreatesFoldersSetsModeAndLeavesNoTemporary) {
  World w;
  const fs::path target = w.tmp / "a" / "b" / "tool";
  ASSERT_TRUE(publish_file(target, "", true));
  EXPECT_EQ(read_file(target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111 & ~::umask(::umask(0)));
  EXPECT_NE(st.st_mode & 0100, 0u);

  // Replacing a link replaces the link itself, never its target.
  write_file(w.tmp / "elsewhere", "keep");
  fs::create_symlink(w.tmp / "elsewhere", w.tmp / "a" / "link");
  ASSERT_TRUE(publish_file(w.tmp / "a" / "link", "new", false));
  EXPECT_EQ(read_file(w.tmp / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(w.tmp / "a" / "link"));
  EXPECT_EQ(names_in(w.tmp / "a"), (std::vector<std::string>{"b", "link"}));

  // A folder where the file should go: the rename fails, nothing is left.
  fs::create_directories(w.tmp / "a" / "dir" / "inside");
  auto r = publish_file(w.tmp / "a" / "dir", "x", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("falha ao publicar " + (w.tmp / "a" / "dir").string() + ": ", 0), 0u);
  EXPECT_EQ(names_in(w.tmp / "a"), (std::vector<std::string>{"b", "dir", "link"}));

  // A file where a parent folder should be.
  auto p = publish_file(w.tmp / "a" / "link" / "x", "x", false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().rfind("falha ao criar " + (w.tmp / "a" / "link").string() + ": ", 0), 0u);
}

TEST(Registry, TimeStampShape) {
  EXPECT_TRUE(
      std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
}

TEST(Registry, WriteReadRoundTrip) {
  World w;
  Registry r;
  r.tools.push_back(Entry{"rtk", "1.1.0", now_rfc3339(), {{"bin/rtk", "ab"}}, {}, {}});
  ASSERT_TRUE(write_registry(w.config / kRegistryFile, r));
  EXPECT_EQ(read_registry(w.config / kRegistryFile), r);
  EXPECT_EQ(names_in(w.config), (std::vector<std::string>{"tools.json"}));
}

// An invalid tools.json used to read as empty and be overwritten by the next
// write, losing the records of files still on disk: it is now kept aside.
TEST(Registry, AnInvalidFileIsKeptAsideBeforeWriting) {
  World w;
  tools_test::LogCapture log(w.tmp / "logs");
  const std::string damaged =
      R"({"version":1,"tools":[{"id":"rtk","files":[{"path":"bin/rtk"}]}]})";
  write_file(w.config / kRegistryFile, damaged);
  EXPECT_EQ(read_registry(w.config / kRegistryFile), Registry{});
  Registry r;
  r.tools.push_back(Entry{"graft", "0.3.1", "t", {}, {}, {}});
  ASSERT_TRUE(write_registry(w.config / kRegistryFile, r));
  EXPECT_EQ(read_registry(w.config / kRegistryFile), r);
  auto names = names_in(w.config);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "tools.json");
  ASSERT_EQ(names[1].rfind("tools.json.invalid-", 0), 0u);
  EXPECT_EQ(read_file(w.config / names[1]), damaged);
  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("tools.registry.invalid ", 0), 0u);
  EXPECT_EQ(warnings[1], "tools.registry.kept_aside path=" + (w.config / kRegistryFile).string() +
                             " aside=" + (w.config / names[1]).string());

  // A second damaged file gets a name of its own.
  write_file(w.config / kRegistryFile, "{");
  ASSERT_TRUE(write_registry(w.config / kRegistryFile, r));
  EXPECT_EQ(names_in(w.config).size(), 3u);
  // A valid file is simply replaced.
  ASSERT_TRUE(write_registry(w.config / kRegistryFile, Registry{}));
  EXPECT_EQ(names_in(w.config).size(), 3u);
}
