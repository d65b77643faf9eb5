// Writing an agent extension: the program path goes in as a JSON string in
// place of each quoted marker, and the built-in texts are the source files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "src/tools/extension.hpp"
#include "tests/unit/support/test_dirs.hpp"
#include "tests/unit/support/test_env.hpp"

namespace kestrun::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolsExtension, QuotedMarkersTakeThePathAsAJsonString) {
  // The marker appears three times: quoted in the code, bare, and quoted inside a comment. Only
  // the quoted ones are replaced, quotes included, and the one in the comment is no exception.
  const ToolExtension extension{"x.ts", "__M__",
                                "const A = \"__M__\";\nconst B = __M__;\n// \"__M__\" again\n"};
  const fs::path program = "/opt/a \"quoted\" dir\\with\\backslashes/prog";
  auto text = extension_text(extension, program);
  ASSERT_TRUE(text) << text.error();
  // A raw string, so these are the exact characters expected in the output: each quote and
  // backslash of the path has gained one backslash.
  const std::string json = R"("/opt/a \"quoted\" dir\\with\\backslashes/prog")";
  EXPECT_EQ(*text, "const A = " + json + ";\nconst B = __M__;\n// " + json + " again\n");
  // Guards the expectation itself: parsing the handwritten JSON must give back the original path.
  EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), program.string());

  // JSON strings have to be valid Unicode, so a path with the byte ff gives an error instead of a
  // text.
  auto not_utf8 = extension_text(extension, fs::path("/opt/\xff/prog"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "caminho da ferramenta não é UTF-8");
}

TEST(ToolsExtension, WrittenIntoTheAgentsExtensionsFolder) {
  kestrun_test::TempDir tmp;
  const ToolExtension extension{"rtk.ts", "__KESTRUN_RTK__", std::string(kRtkExtensionText)};
  // The test creates neither "agent" nor "extensions" beforehand, so the write has to succeed
  // without them.
  auto written = write_extension(tmp / "agent", extension, "/apps/rtk");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, tmp / "agent" / "extensions" / "rtk.ts");
  const std::string text = kestrun_test::read_file(*written);
  EXPECT_NE(text.find("const RTK = \"/apps/rtk\";"), std::string::npos);
  EXPECT_EQ(text.find("__KESTRUN_RTK__"), std::string::npos);
  // None of the three execute bits may be set on the written file.
  struct stat st {};
  ASSERT_EQ(::stat(written->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // A file where the folder should be: publish_file's own error.
  kestrun_test::write_file(tmp / "blocked" / "extensions", "a file");
  auto blocked = write_extension(tmp / "blocked", extension, "/apps/rtk");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("falha ao")) << blocked.error();
}

// Fails when the built-in texts and the .ts files in the source tree differ by even one byte, so
// the two have to change together.
TEST(ToolsExtension, BuiltInTextsAreTheSourceFilesByteForByte) {
  const fs::path sources = fs::path(kestrun_test::test_source_dir()) / "src/tools/extensions";
  EXPECT_EQ(kRtkExtensionText, kestrun_test::read_file(sources / "rtk.ts"));
  EXPECT_EQ(kGraftExtensionText, kestrun_test::read_file(sources / "graft-hooks.ts"));
  // The marker must stay in double quotes in the source, because a bare one is left as it is.
  EXPECT_NE(kGraftExtensionText.find("const GRAFT = \"__KESTRUN_GRAFT__\";"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::tools
