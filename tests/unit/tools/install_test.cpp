// Installing the offered tools against a loopback HTTPS server that serves
// release archives (built in the test) and the model; the test's host names
// are mapped to 127.0.0.1 by the client, never resolved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/files/digest.hpp"
#include "src/setup/download.hpp"
#include "src/tools/install.hpp"
#include "src/tools/registry.hpp"
#include "tests/unit/support/https_server.hpp"
#include "tests/unit/tools/archive_builder.hpp"
#include "tests/unit/tools/tools_fixture.hpp"

namespace kestrun::tools {
namespace {

using kestrun_test::http_reply;
using kestrun_test::HttpReply;
using kestrun_test::HttpRequest;
using kestrun_test::read_file;
using kestrun_test::write_file;
using tools_test::file;
using tools_test::folder;

// SetUp passes both names to the server and to the client's resolve list, so a URL built on any
// other host name has no loopback mapping.
constexpr const char* kToolsReleaseHost = "releases.kestrun.test";
constexpr const char* kModelHost = "models.kestrun.test";
// The tests expect this member at skills/recall/SKILL.md under the agent folder, so the path down
// to integrations/standard is dropped on install.
constexpr const char* kSkillMember =
    "graft-linux-x86_64/share/graft/integrations/standard/skills/recall/SKILL.md";

// Expected digests are computed from the bytes a test served or read back, so changing a body
// needs no new literal.
std::string sha(const std::string& bytes) {
  return sha256_hex(std::string_view(bytes));
}

// The string a `const NAME = "...";` line of an extension holds.
std::string constant_in(const std::string& text, const std::string& name) {
  // The value is parsed as JSON, so escapes are undone and a path holding quotes or backslashes
  // compares equal to the plain path. A missing constant gives a marker text, which fails the
  // comparison readably.
  const std::string head = "const " + name + " = ";
  const std::size_t at = text.find(head);
  if (at == std::string::npos) return "(no constant)";
  // The end is searched from the start of the value. A line break inside a JSON string is escaped,
  // so the first semicolon followed by a real newline ends the statement, even when the path
  // itself has a semicolon.
  const std::size_t start = at + head.size();
  return nlohmann::json::parse(text.substr(start, text.find(";\n", start) - start))
      .get<std::string>();
}

bool executable(const fs::path& p) {
  // Demands all three execute bits: 0755 passes, 0744 does not. A missing file or a folder also
  // gives false, so a negative check means something only once the file is known to exist.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// Larger than one read of the body.
std::string first_model() {
  // 200,000 filler bytes and five more make 200,005. One test replaces model_ and later compares
  // the disk with this function, so it must keep returning the same bytes.
  std::string model(200000, 'm');
  model += "model";
  return model;
}

// Extra members go after the standard four, so an extra with the same destination as a standard
// one comes later in the archive. The README is there to show that members of no use to the app
// are left out.
std::string graft_archive(const std::string& program, const std::string& skill,
                          std::vector<tools_test::Member> extra = {}) {
  std::vector<tools_test::Member> members = {
      folder("graft-linux-x86_64"), file("graft-linux-x86_64/bin/graft", program),
      file("graft-linux-x86_64/README.md", "read me"), file(kSkillMember, skill)};
  members.insert(members.end(), extra.begin(), extra.end());
  return tools_test::tar_gz(members);
}

// Members are destroyed in reverse order of declaration: the setting overrides first, then the
// server, then the routes and the mutex that its handler uses, and the temporary world last. Keep
// server_ below routes_ and mutex_, since the handler captures this.
class ToolsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy taken from the environment would receive the requests in place of the loopback
    // server.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      world_.env.unset(v);
    // The program is not the first member, so it has to be found by name.
    serve("/rtk.tar.gz", tools_test::tar_gz({file("README.md", "r"), file("rtk", rtk_bytes_)}));
    serve("/graft.tar.gz", graft_archive("graft v1", "recall skill"));
    serve("/model.gguf", model_);
    // The port is known only once the server exists, so the resolve entries and the pinned URLs
    // are made after it. Server and client name the same ca.pem.
    server_ = std::make_unique<kestrun_test::HttpsServer>(
        world_.tmp / "ca.pem", std::vector<std::string>{kToolsReleaseHost, kModelHost},
        [this](const HttpRequest& r) { return route(r); });
    setup::DownloadSettings d = setup::DownloadSettings::builtin();
    d.release_asset_hosts = {kToolsReleaseHost};
    d.model_host = kModelHost;
    d.ca_file = (world_.tmp / "ca.pem").string();
    for (const char* h : {kToolsReleaseHost, kModelHost})
      d.resolve.push_back(std::string(h) + ":" + std::to_string(server_->port()) + ":127.0.0.1");
    download_settings_ = std::make_unique<setup::ScopedDownloadSettings>(d);
    pin();
    forget_graft_version();
  }

  // Serves `body` at `path` (a status other than 200 when `status` says so;
  // for 302 the body is the Location).
  void serve(const std::string& path, std::string body, int status = 200) {
    // The handler reads the routes under the same lock, because a test may change them while the
    // server is up. Serving a path again replaces its earlier answer.
    std::lock_guard lock(mutex_);
    routes_[path] = {status, std::move(body)};
  }

  HttpReply route(const HttpRequest& r) {
    std::lock_guard lock(mutex_);
    // The whole request target must match. A path that was never served answers 404, so an
    // unexpected request surfaces as a failed download.
    auto it = routes_.find(r.target);
    if (it == routes_.end()) return http_reply(404);
    // The Location goes out as given, so a test can serve a relative path or a full URL.
    if (it->second.first == 302) return http_reply(302, "", {"Location: " + it->second.second});
    return http_reply(it->second.first, it->second.second);
  }

  std::string url(const char* host, const std::string& path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + path;
  }

  // Pins the table to what is served now (the model pin in upper case: the
  // registry keeps the pin's own text).
  void pin() {
    // Starts from the built-in table, so changes from an earlier pin are not carried over. The
    // lock is held to the end: url() does not take it and may be called here, while serve() would
    // deadlock.
    ToolSettings s = ToolSettings::builtin();
    std::lock_guard lock(mutex_);
    const std::string& rtk = routes_["/rtk.tar.gz"].second;
    const std::string& graft = routes_["/graft.tar.gz"].second;
    // Digest and size are those of the compressed archive, not of the program inside it.
    s.rtk.linux = {url(kToolsReleaseHost, "/rtk.tar.gz"), sha(rtk), "rtk", rtk.size(),
                   ArchiveKind::TarGz};
    s.graft.linux = {url(kToolsReleaseHost, "/graft.tar.gz"), sha(graft), "graft", graft.size(),
                     ArchiveKind::TarGz};
    // The model's digest and size come from model_, not from its route, so a test can make the
    // route fail and keep a pin that is otherwise valid.
    s.graft_model = {url(kModelHost, "/model.gguf"), kestrun_test::ascii_upper(sha(model_)),
                     "bge-m3.gguf", model_.size()};
    // The old override must end before the new one begins. A plain assignment would build the new
    // one first and destroy the old one after it, out of nesting order.
    tool_settings_.reset();
    tool_settings_ = std::make_unique<ScopedToolSettings>(s);
  }

  // Reads config_ and agent_ at the time of the call, so a test may point them elsewhere first.
  Result<ToolStatus> install(const std::string& id) {
    return install_tool(config_, agent_, world_.home, id);
  }

  // Read from disk on each call, so the tests check what was stored and not what install returned.
  Registry registry() const { return read_registry(config_ / "tools.json"); }

  tools_test::World world_;
  // These initializers use world_, which must therefore stay declared above them.
  fs::path config_ = world_.config;
  fs::path agent_ = world_.config / "agent";
  const std::string rtk_bytes_ = "#!/bin/sh\necho rtk 1.1.0\n";
  std::string model_ = first_model();
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::unique_ptr<kestrun_test::HttpsServer> server_;
  std::unique_ptr<setup::ScopedDownloadSettings> download_settings_;
  std::unique_ptr<ScopedToolSettings> tool_settings_;
};

TEST_F(ToolsInstall, RtkProgramAndExtensionAreWrittenAndTracked) {
  // A config folder whose path needs JSON escapes in the extension.
  config_ = world_.tmp / "con\"fig\\dir";
  // agent_ was derived from the old config_ and has to follow it, or the extension would lie
  // outside the config folder and the install would be refused.
  agent_ = config_ / "agent";
  auto status = install("rtk");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->needs_restart);
  EXPECT_EQ(status->to_json()["needsRestart"], true);

  const fs::path program = config_ / "bin" / "rtk";
  EXPECT_EQ(read_file(program), rtk_bytes_);
  EXPECT_TRUE(executable(program));
  const fs::path extension = agent_ / "extensions" / "rtk.ts";
  const std::string text = read_file(extension);
  EXPECT_EQ(constant_in(text, "RTK"), program.string());
  // No occurrence of the template's placeholder may survive, not just the one in the constant.
  EXPECT_EQ(text.find("__KESTRUN_RTK__"), std::string::npos);
  EXPECT_FALSE(executable(extension));

  Registry r = registry();
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].id, "rtk");
  EXPECT_EQ(r.tools[0].version, "1.1.0");
  // Twenty characters is the length of a UTC stamp such as 2026-01-02T03:04:05Z.
  EXPECT_EQ(r.tools[0].installed_at.size(), 20u);
  // Paths are recorded relative to the config folder, the program before the extension. The
  // extension's digest covers the text on disk, with the path already filled in.
  EXPECT_EQ(r.tools[0].files, (std::vector<TrackedFile>{{"bin/rtk", sha(rtk_bytes_)},
                                                        {"agent/extensions/rtk.ts", sha(text)}}));

  // Again: downloaded and written again, still one entry.
  auto again = install("rtk");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->needs_restart);
  EXPECT_EQ(registry().tools.size(), 1u);
  // One request for each install: the program already on disk does not spare the second download.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(ToolsInstall, TheArchiveIsFollowedThroughRedirects) {
  // The first hop gives a path on the same host, the second a full URL. With the archive itself
  // that makes the three requests counted below.
  serve("/latest/rtk.tar.gz", "/v1.1.0/rtk.tar.gz", 302);
  serve("/v1.1.0/rtk.tar.gz", url(kToolsReleaseHost, "/rtk.tar.gz"), 302);
  ToolSettings s = tool_settings();
  s.rtk.linux.url = url(kToolsReleaseHost, "/latest/rtk.tar.gz");
  // Only the URL differs from the fixture's pin, so digest and size are still checked against the
  // body at the end of the chain. Being local, this override ends before the fixture's own.
  ScopedToolSettings redirected(s);
  auto status = install("rtk");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(read_file(config_ / "bin" / "rtk"), rtk_bytes_);
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(ToolsInstall, RtkFailures) {
  // A digest other than the pin: nothing is written.
  {
    ToolSettings s = tool_settings();
    // URL and size still fit what is served, which leaves the digest as the one reason to refuse.
    s.rtk.linux.sha256 = std::string(64, '0');
    ScopedToolSettings wrong(s);
    auto r = install("rtk");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("RTK: sha256 não confere (manifesto 000")) << r.error();
    EXPECT_FALSE(fs::exists(config_ / "bin"));
  }
  // An archive without the program.
  serve("/rtk.tar.gz", tools_test::tar_gz({file("README.md", "r")}));
  // The archive's bytes changed, so without a new pin the install would stop at the digest and
  // never look for the program.
  pin();
  auto missing = install("rtk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "rtk não está no pacote");
  EXPECT_FALSE(fs::exists(config_ / "tools.json"));

  // An agent folder outside config_dir: the extension cannot be recorded.
  serve("/rtk.tar.gz", tools_test::tar_gz({file("rtk", rtk_bytes_)}));
  pin();
  // Tracked paths are relative to config_, and a folder beside it has no such path.
  agent_ = world_.tmp / "elsewhere";
  auto outside = install("rtk");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(),
            (agent_ / "extensions" / "rtk.ts").string() + " fora de " + config_.string());
  EXPECT_FALSE(fs::exists(config_ / "tools.json"));

  auto unknown = install("foo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "ferramenta desconhecida: foo");
}

TEST_F(ToolsInstall, GraftProgramsSkillsModelConfigAndExtension) {
  auto status = install("graft");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->needs_restart);
  EXPECT_EQ(status->detail.value_or(""),
            "instalado pelo app em ~/.kestrun/graft; ao remover, a memória (profiles) fica");

  const fs::path program = config_ / "graft" / "bin" / "graft";
  const fs::path skill = agent_ / "skills" / "recall" / "SKILL.md";
  const fs::path model = config_ / "graft" / "models" / "bge-m3.gguf";
  EXPECT_EQ(read_file(program), "graft v1");
  EXPECT_TRUE(executable(program));
  EXPECT_EQ(read_file(skill), "recall skill");
  EXPECT_FALSE(executable(skill));
  EXPECT_EQ(read_file(model), model_);
  // The README is in the archive but is neither a program nor a skill.
  EXPECT_FALSE(fs::exists(config_ / "graft" / "README.md"));
  EXPECT_EQ(read_file(config_ / "graft" / "config.yaml"),
            "embedding:\n  model_path: \"" + model.string() + "\"\n");
  const std::string extension = read_file(agent_ / "extensions" / "graft-hooks.ts");
  EXPECT_EQ(constant_in(extension, "GRAFT"), program.string());

  Registry r = registry();
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].version, "0.3.1");
  // config.yaml is not tracked, as the user may edit it. The model carries the pin's upper-case
  // digest, while the other entries have lower-case digests of the bytes written.
  EXPECT_EQ(r.tools[0].files,
            (std::vector<TrackedFile>{
                {"graft/bin/graft", sha("graft v1")},
                {"agent/skills/recall/SKILL.md", sha("recall skill")},
                {"graft/models/bge-m3.gguf", kestrun_test::ascii_upper(sha(model_))},
                {"agent/extensions/graft-hooks.ts", sha(extension)},
            }));

  // Again, with the configuration edited by the user: the model is reused
  // without a request, the configuration left as it is, the same skill passes.
  write_file(config_ / "graft" / "config.yaml", "mine\n");
  const std::size_t before = server_->requests().size();
  auto again = install("graft");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(config_ / "graft" / "config.yaml"), "mine\n");
  // The one extra request is the archive, which is fetched again. The model on disk already fits
  // the pin.
  EXPECT_EQ(server_->requests().size(), before + 1);
  EXPECT_EQ(registry().tools.size(), 1u);
}

TEST_F(ToolsInstall, AProgramGivenTwiceIsRecordedOnceWithTheBytesOnDisk) {
  // Both members end up at graft/bin/graft because the top folder is not part of the destination.
  // The later one wins.
  serve("/graft.tar.gz", graft_archive("graft v1", "recall skill",
                                       {file("other-top/bin/graft", "graft, second copy")}));
  pin();
  ASSERT_TRUE(install("graft"));
  EXPECT_EQ(read_file(config_ / "graft" / "bin" / "graft"), "graft, second copy");
  const Registry r = registry();
  ASSERT_EQ(r.tools.size(), 1u);
  // The digest must be that of the second copy; one taken from the first would not match the file
  // on disk.
  EXPECT_EQ(r.tools[0].files.front(), (TrackedFile{"graft/bin/graft", sha("graft, second copy")}));
  EXPECT_EQ(std::count_if(r.tools[0].files.begin(), r.tools[0].files.end(),
                          [](const TrackedFile& f) { return f.path == "graft/bin/graft"; }),
            1);
}

TEST_F(ToolsInstall, AForeignSkillStopsTheInstallBeforeAnyWrite) {
  const fs::path skill = agent_ / "skills" / "recall" / "SKILL.md";
  write_file(skill, "someone else's recall");
  auto r = install("graft");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "já existe uma skill \"recall\" que não é a do graft (" + skill.string() +
                           "); renomeie ou remova antes de instalar");
  EXPECT_FALSE(fs::exists(config_ / "graft"));
  EXPECT_FALSE(fs::exists(agent_ / "extensions"));
  EXPECT_FALSE(fs::exists(config_ / "tools.json"));
  EXPECT_EQ(read_file(skill), "someone else's recall");

  // The same bytes are graft's own skill: accepted.
  write_file(skill, "recall skill");
  auto same = install("graft");
  EXPECT_TRUE(same) << same.error();
}

TEST_F(ToolsInstall, AModelFailureTakesBackOnlyWhatThisAttemptWrote) {
  // A first attempt on a clean folder: nothing of it stays.
  serve("/model.gguf", "", 404);
  auto fresh = install("graft");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error(), "o download respondeu HTTP 404");
  EXPECT_FALSE(fs::exists(config_ / "graft" / "bin" / "graft"));
  EXPECT_FALSE(fs::exists(agent_ / "skills" / "recall" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(config_ / "graft" / "config.yaml"));
  EXPECT_FALSE(fs::exists(config_ / "tools.json"));

  // A working install...
  serve("/model.gguf", model_);
  // No new pin is needed, since the failing route left model_ and so the pinned digest unchanged.
  ASSERT_TRUE(install("graft"));
  const Registry installed = registry();
  const std::string extension = read_file(agent_ / "extensions" / "graft-hooks.ts");

  // ...then a newer release whose model cannot be fetched.
  serve("/graft.tar.gz", graft_archive("graft v2", "recall skill",
                                       {file("graft-linux-x86_64/bin/graft-helper", "helper")}));
  // With a new model pinned, the one on disk no longer fits and has to be fetched, which runs into
  // the 404. With the old pin it would be reused and the install would succeed.
  model_ = "a newer model";
  pin();
  serve("/model.gguf", "", 404);
  auto failed = install("graft");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "o download respondeu HTTP 404");

  const fs::path program = config_ / "graft" / "bin" / "graft";
  // The program existed before this attempt, so its v1 bytes and execute bits must come back. The
  // helper is new to the attempt and must go.
  EXPECT_EQ(read_file(program), "graft v1");
  EXPECT_TRUE(executable(program));
  EXPECT_FALSE(fs::exists(config_ / "graft" / "bin" / "graft-helper"));
  EXPECT_EQ(read_file(agent_ / "skills" / "recall" / "SKILL.md"), "recall skill");
  // model_ now holds the newer text, so the old model is compared with first_model().
  EXPECT_EQ(read_file(config_ / "graft" / "models" / "bge-m3.gguf"), first_model());
  EXPECT_TRUE(fs::exists(config_ / "graft" / "config.yaml"));
  EXPECT_EQ(read_file(agent_ / "extensions" / "graft-hooks.ts"), extension);
  // The whole registry is compared, so even the installation time has to stay that of the working
  // install.
  EXPECT_EQ(registry(), installed);
  EXPECT_TRUE(tool_status(config_, world_.home, *find_tool("graft"), registry().tools).installed);
}

TEST_F(ToolsInstall, AMachineCopyOfGraftIsOnlyLinked) {
  const fs::path copy = world_.home / ".graft" / "bin" / "graft";
  // The version has to be picked out of a longer line: 0.9.2 comes from between the name and the
  // build number, and is recorded in place of the pinned 0.3.1.
  tools_test::write_script(copy, "echo 'graft version 0.9.2 (build 7)'\n");
  auto status = install("graft");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, "0.9.2");
  // Neither the archive nor the model is requested when a copy is found in the home folder.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(config_ / "graft"));

  const std::string extension = read_file(agent_ / "extensions" / "graft-hooks.ts");
  EXPECT_EQ(constant_in(extension, "GRAFT"), copy.string());
  Registry r = registry();
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].version, "0.9.2");
  // The copy lies outside the config folder and is not tracked; only the extension that points to
  // it is.
  EXPECT_EQ(r.tools[0].files,
            (std::vector<TrackedFile>{{"agent/extensions/graft-hooks.ts", sha(extension)}}));
}

TEST_F(ToolsInstall, AnInstalledPluginIsRecordedWithoutRunningTheAgent) {
  fs::create_directories(world_.tmp / "ponytail-plugin");
  // The extra inner braces make nlohmann build a list, so the key ponytail@ponytail holds an array
  // with one record.
  write_file(config_ / "plugins" / "installed_plugins.json",
             nlohmann::json{{"plugins",
                             {{"ponytail@ponytail",
                               {{{"installPath", (world_.tmp / "ponytail-plugin").string()}}}}}}}
                 .dump());
  // The fixture pins no commit for this plugin, and a fresh plugin install would be refused
  // without one. An installed plugin is accepted before that matters.
  auto status = install("ponytail");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->needs_restart);
  EXPECT_TRUE(world_.plugin_calls().empty());
  Registry r = registry();
  ASSERT_EQ(r.tools.size(), 1u);
  EXPECT_EQ(r.tools[0].plugins, std::vector<std::string>{"ponytail@ponytail"});
  EXPECT_TRUE(r.tools[0].files.empty());
}

TEST(ToolsInstallFiles, TrackedFileOfAndRemoveFiles) {
  kestrun_test::TempDir tmp;
  write_file(tmp / "config" / "bin" / "x", "bytes");
  auto tracked = tracked_file_of(tmp / "config", tmp / "config" / "bin" / "x");
  ASSERT_TRUE(tracked) << tracked.error();
  EXPECT_EQ(*tracked, (TrackedFile{"bin/x", sha("bytes")}));
  // A file that cannot be read is an error naming its path, not an entry with an empty digest.
  auto missing = tracked_file_of(tmp / "config", tmp / "config" / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("falha ao ler " + (tmp / "config" / "nothing").string() + ": "))
      << missing.error();

  fs::create_directories(tmp / "folder");
  // Only the regular file goes. A folder in the list is left alone, a missing path is no problem,
  // and the parent folder stays although it is now empty.
  remove_files({tmp / "config" / "bin" / "x", tmp / "folder", tmp / "never-there"});
  EXPECT_FALSE(fs::exists(tmp / "config" / "bin" / "x"));
  EXPECT_TRUE(fs::is_directory(tmp / "folder"));
  EXPECT_TRUE(fs::is_directory(tmp / "config" / "bin"));
}

}  // namespace
}  // namespace kestrun::tools
