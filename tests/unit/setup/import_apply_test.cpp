#include "src/setup/import_apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/unit/setup/brel_tree_fixture.hpp"

using namespace kestrun;
using namespace kestrun::setup;
using kestrun_test::BrelTreeFixture;
using kestrun_test::read_file;
using kestrun_test::write_file;
using nlohmann::json;

namespace {

std::string report_text(const ImportReport& report) {
  return to_json(report).dump();
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

}  // namespace

TEST(ImportChoice, DecodesObjectsAndShortArraysAndRefusesOtherShapes) {
  struct Good {
    const char* text;
    std::size_t chats, mcps, files;
  } good[] = {
      {"{}", 0, 0, 0},
      {R"({"chats":["a","b"],"files":["f"],"other":1})", 2, 0, 1},
      {R"([["a"],["m"],["f","g"]])", 1, 1, 2},
      {R"([["a"]])", 1, 0, 0},
      {"[]", 0, 0, 0},
  };
  for (const auto& c : good) {
    auto choice = decode_import_choice(json::parse(c.text));
    ASSERT_TRUE(choice) << c.text << ": " << choice.error();
    EXPECT_EQ(choice->chats.size(), c.chats) << c.text;
    EXPECT_EQ(choice->mcps.size(), c.mcps) << c.text;
    EXPECT_EQ(choice->files.size(), c.files) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"chats":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"mcps":"m"})", "invalid type: string \"m\", expected a sequence"},
      {R"({"files":null})", "invalid type: null, expected a sequence"},
      {"[[],[],[],[]]", "invalid length 4, expected struct ImportFilesChoice with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ImportFilesChoice"},
  };
  for (const auto& c : bad) {
    auto choice = decode_import_choice(json::parse(c.text));
    ASSERT_FALSE(choice) << c.text;
    EXPECT_EQ(choice.error(), c.error) << c.text;
  }
  auto twice = decode_import_choice_text(R"({"chats":["a"],"chats":["b"]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `chats`");
  EXPECT_TRUE(decode_import_choice_text(R"({"other":1,"other":2,"files":[]})"));
}

TEST(ImportFiles, AnEmptyChoiceStillScansAndAnswersTwoEmptyLists) {
  BrelTreeFixture f;
  f.populate();
  auto reply = import_files({});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"done":[],"failed":[]})");

  f.env.set("NOX_CONFIG_DIR", ".kestrun");
  auto none = import_files({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "brel do Windows não encontrado");
}

TEST(ImportFiles, AChatByIdAndByPathIsTheSameFileAndIsNotCopiedTwice) {
  BrelTreeFixture f;
  std::string blob(64, 'a');
  fs::path source = f.session("p", "chat", "s1", {"a.jsonl"}, "blob:sha256:" + blob + "\n");
  f.file("agent/blobs/" + blob + ".png", "png");
  BrelTreeFixture::set_mtime(source, 1000);

  ImportReport report = import_chosen(f.dirs(), {{"s1", source.string()}, {}, {}});
  EXPECT_EQ(report_text(report),
            R"({"done":["s1"],"failed":[{"id":")" + source.string() +
                R"(","error":"já importada; a cópia do app é mais recente"}]})");
  fs::path copy = f.agent / "sessions/p/chat.jsonl";
  EXPECT_EQ(read_file(copy), read_file(source));
  EXPECT_TRUE(fs::is_regular_file(f.agent / "sessions/p/chat/a.jsonl")) << "side folder";
  EXPECT_EQ(read_file(f.agent / "blobs" / (blob + ".png")), "png") << "referenced blob";

  // The source changed after the import: the copy stays as it was.
  write_file(source, BrelTreeFixture::session_text("s1", "changed"));
  BrelTreeFixture::set_mtime(source, 4000000000);
  std::string before = read_file(copy);
  report = import_chosen(f.dirs(), {{"s1"}, {}, {}});
  EXPECT_EQ(
      report_text(report),
      R"({"done":[],"failed":[{"id":"s1","error":"já importada; existe uma versão no app"}]})");
  EXPECT_EQ(read_file(copy), before);
}

TEST(ImportFiles, ChatPathsMustBeRegularFilesInsideTheBrelFolder) {
  BrelTreeFixture f;
  f.session("p", "chat", "s1");
  // A session file the listing passes over (no message) is still importable
  // by its path.
  fs::path bare = f.file("agent/sessions/p/bare.jsonl", R"({"type":"session","id":"b"})"
                                                        "\n");
  write_file(f.dir / "outside/p/x.jsonl", BrelTreeFixture::session_text("o"));
  fs::create_symlink(f.dir / "outside/p/x.jsonl", f.brel / "agent/sessions/p/link.jsonl");
  std::string nul_id = bare.string() + std::string(1, '\0') + "x";

  ImportReport report = import_chosen(
      f.dirs(), {{(f.dir / "outside/p/x.jsonl").string(), (f.brel / "agent/sessions/p").string(),
                  (f.brel / "agent/sessions/p/none.jsonl").string(),
                  (f.brel / "agent/sessions/p/link.jsonl").string(), nul_id, bare.string()},
                 {},
                 {}});
  ASSERT_EQ(report.failed.size(), 5u);
  for (const auto& failure : report.failed)
    EXPECT_EQ(failure.error, "chat não encontrado") << failure.id;
  EXPECT_EQ(report.done, (std::vector<std::string>{bare.string()}));
  EXPECT_TRUE(fs::is_regular_file(f.agent / "sessions/p/bare.jsonl"));
  EXPECT_FALSE(fs::exists(f.agent / "sessions/p/link.jsonl"));
}

TEST(ImportFiles, ItemsAreCopiedByKindAndAMissingOneDoesNotStopTheRest) {
  BrelTreeFixture f;
  f.populate();
  // What the application has already.
  write_file(f.agent / "skills/review/a", "old");
  write_file(f.agent / "skills/review/mine", "mine");
  fs::path model = f.agent / "cache/tiny-models/org/Whisper-small";
  write_file(model / "model.bin", "my weights");
  f.file("agent/cache/tiny-models/org/Whisper-small/extra.bin", "extra");

  ImportReport report = import_chosen(
      f.dirs(),
      {{},
       {},
       {"skill:agent/skills/review", "skill:agent/skills/nothing",
        "model:agent/cache/tiny-models/org/Whisper-small", "instructions:agent/AGENTS.md"}});
  EXPECT_EQ(
      report_text(report),
      R"({"done":["skill:agent/skills/review","model:agent/cache/tiny-models/org/Whisper-small","instructions:agent/AGENTS.md"],)"
      R"("failed":[{"id":"skill:agent/skills/nothing","error":"item não encontrado na pasta do Windows"}]})");
  EXPECT_EQ(read_file(f.agent / "skills/review/a"), "0123456789") << "replaced";
  EXPECT_EQ(read_file(f.agent / "skills/review/mine"), "mine") << "kept";
  EXPECT_EQ(read_file(f.agent / "AGENTS.md"), "instructions");
  EXPECT_EQ(read_file(model / "model.bin"), "my weights") << "model files are never replaced";
  EXPECT_EQ(inode_of(model / "extra.bin"),
            inode_of(f.brel / "agent/cache/tiny-models/org/Whisper-small/extra.bin"))
      << "new model files are hard links";
}

TEST(ImportFiles, APluginIsCopiedAndRegistered) {
  BrelTreeFixture f;
  f.populate();
  ImportReport report = import_chosen(f.dirs(), {{}, {}, {"plugin:tidy@market"}});
  EXPECT_EQ(report_text(report), R"({"done":["plugin:tidy@market"],"failed":[]})");
  fs::path copy = f.app / "plugins/cache/market/tidy/1.0";
  EXPECT_TRUE(fs::is_regular_file(copy / "plugin.json"));
  json registry = json::parse(read_file(f.app_plugins()));
  EXPECT_EQ(registry["plugins"]["tidy@market"][0]["installPath"], copy.string());

  // A registry that is no JSON is kept; the copied files stay.
  write_file(f.app_plugins(), "not json");
  report = import_chosen(f.dirs(), {{}, {}, {"plugin:tidy@market"}});
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].error,
            f.app_plugins().string() + " não é JSON válido; o arquivo foi mantido como está");
  EXPECT_EQ(read_file(f.app_plugins()), "not json");
}

TEST(ImportFiles, ListsAreHandledChatsThenMcpsThenItems) {
  BrelTreeFixture f;
  f.populate();
  ImportReport report = import_chosen(
      f.dirs(), {{"s-newer", "missing"}, {"web", "nope"}, {"models:agent/models.yml"}});
  std::vector<std::string> order;
  EXPECT_EQ(report.done, (std::vector<std::string>{"s-newer", "web", "models:agent/models.yml"}));
  ASSERT_EQ(report.failed.size(), 2u);
  EXPECT_EQ(report.failed[0].id, "missing");
  EXPECT_EQ(report.failed[1].error, "MCP 'nope' não existe na pasta do Windows");
  EXPECT_EQ(fs::file_size(f.agent / "sessions/p/newer/a.jsonl"),
            fs::file_size(f.brel / "agent/sessions/p/newer/a.jsonl"));
}
