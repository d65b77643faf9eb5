/*
 * Runs the opener commands as a page would send them, through the permission check and the command
 * handler, and checks both the answer and what reached the launcher. A recording launcher takes
 * the place of the real one, so no program is started and each accepted request leaves one line of
 * text. The last test covers the separate rule for which link clicks leave the webview.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "shell/bridge/launcher.hpp"
#include "shell/bridge/opener.hpp"
#include "support/recording_launcher.hpp"

using namespace kestrun::shell;
namespace fs = std::filesystem;

namespace {

// Runs one opener command from "main" and waits for its answer.
std::pair<bool, nlohmann::json> run(const std::string& command, nlohmann::json args) {
  // The callback below refers to this promise, so it has to live until the answer is in. A second
  // answer would make set_value throw.
  std::promise<std::pair<bool, nlohmann::json>> answered;
  Call call;
  call.name = "plugin:opener|" + command;
  call.window_label = "main";
  call.origin = "kestrun://localhost";
  call.body = CallBody::json(std::move(args));
  call.resolver = Resolver([&answered](bool ok, std::string text) {
    // Answers arrive as JSON text, errors included, and are parsed so that the tests can compare
    // plain values.
    answered.set_value({ok, nlohmann::json::parse(text)});
  });
  auto table = standard_permissions();
  CommandAccess access(table, {"kestrun://localhost"});
  // The grant is looked up from the call's command, window and origin, so this must come before
  // the call is moved into the handler.
  const Grant* grant = access.grant_for(call);
  EXPECT_TRUE(grant) << command;
  auto future = answered.get_future();
  EXPECT_TRUE(opener_handle_command(*table, grant, command, std::move(call)));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    stub = std::make_shared<kestrun_test::RecordingLauncher>();
    // The launcher is shared by the whole process. It is replaced before a test sends anything and
    // reset in TearDown, so that no later test writes into this recorder.
    set_launcher(stub);
    home = fs::temp_directory_path() / ("kestrun-opener-home-" + std::to_string(getpid()));
    fs::create_directories(home / "docs");
    std::ofstream(home / "docs" / "a.txt") << "x";
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(home);
    set_launcher(nullptr);
  }
  std::shared_ptr<kestrun_test::RecordingLauncher> stub;
  fs::path home;
  std::string old_home;
};

}  // namespace

TEST_F(Opener, OpenUrlWithinTheScope) {
  // The scheme is compared without regard to letter case, as the last address shows.
  for (const char* url : {"https://example.org/a?b#c", "http://x", "mailto:a@b.c", "tel:+5511",
                          "HTTPS://EXAMPLE.ORG"}) {
    auto [ok, value] = run("open_url", {{"url", url}});
    EXPECT_TRUE(ok) << url << " " << value;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "httpx://y",
                          "data:text/html,x", "/etc/hosts"}) {
    auto [ok, value] = run("open_url", {{"url", url}});
    EXPECT_FALSE(ok) << url;
    EXPECT_EQ(value, std::string("Not allowed to open url ") + url);
  }
  const auto launched = stub->entries();
  // Five accepted addresses and none of the six refused ones: a refusal has to happen before the
  // launcher is called.
  ASSERT_EQ(launched.size(), 5u);
  EXPECT_EQ(launched[0], "url https://example.org/a?b#c");
}

TEST_F(Opener, OpenPathWithinHomeAndTemp) {
  auto [ok, value] = run("open_path", {{"path", (home / "docs" / "a.txt").string()}});
  EXPECT_TRUE(ok) << value;
  // An absolute path outside the scope, one that climbs out of home with "..", a relative one and
  // an empty one. Each refusal repeats the path exactly as it was given.
  for (std::string p : {std::string("/etc/hosts"), (home / ".." / ".." / "etc" / "hosts").string(),
                        std::string("docs/a.txt"), std::string("")}) {
    auto [refused_ok, refusal] = run("open_path", {{"path", p}});
    EXPECT_FALSE(refused_ok) << p;
    EXPECT_EQ(refusal, "Not allowed to open path " + p);
  }
  // Leaving out the argument is a different error from an empty path, and it names the missing
  // key.
  auto [missing_ok, missing] = run("open_path", nlohmann::json::object());
  EXPECT_FALSE(missing_ok);
  EXPECT_NE(missing.get<std::string>().find("missing required key path"), std::string::npos);
  const auto launched = stub->entries();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], "path " + (home / "docs" / "a.txt").string());
}

TEST_F(Opener, RevealGoesThroughTheLauncher) {
  // The link checks that reveal shows the file it leads to, not the link itself.
  fs::create_symlink(home / "docs" / "a.txt", home / "link.txt");
  auto [ok, value] = run("reveal_item_in_dir", {{"paths", {(home / "link.txt").string()}}});
  EXPECT_TRUE(ok) << value;
  // The command takes a list under "paths" or a single string under "path"; both forms are used
  // here.
  auto [gone_ok, gone] = run("reveal_item_in_dir", {{"path", (home / "none").string()}});
  EXPECT_FALSE(gone_ok);
  EXPECT_EQ(gone, "No such file or directory (os error 2)");
  // The plain function other modules call.
  EXPECT_TRUE(reveal_item_in_dir(home / "docs" / ".." / "docs" / "a.txt").has_value());
  auto missing = reveal_item_in_dir(home / "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The link and the path with ".." both end at this file, so the launcher sees the same canonical
  // path twice. The two missing files add no entry.
  std::string real = fs::canonical(home / "docs" / "a.txt").string();
  EXPECT_EQ(stub->entries(), (std::vector<std::string>{"reveal " + real, "reveal " + real}));
}

TEST(OpenerLinkRule, Clicks) {
  // A click goes outside only with button 1, with the first flag, Ctrl or Shift set, without Alt
  // or Meta, and for one of the web, mail or phone schemes. The clicks are filled in by position
  // and several members are flags, so reordering LinkClick would change what these rows mean
  // without an error from the compiler.
  struct Case {
    LinkClick click;
    const char* scheme;
    bool external;
  } cases[] = {
      {{true, 1}, "https", true},
      {{true, 1}, "mailto", true},
      {{false, 1, true}, "http", true},                        // Ctrl
      {{false, 1, false, true}, "tel", true},                  // Shift
      {{false, 1}, "https", false},                            // a plain click stays in the webview
      {{true, 2}, "https", false},                             // middle button
      {{true, 0}, "https", false},                             // a script's window.open
      {{true, 1, false, false, true}, "https", false},         // Alt
      {{true, 1, false, false, false, true}, "https", false},  // Meta
      {{true, 1}, "file", false},
      {{true, 1}, "javascript", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_opens_externally(c.click, c.scheme), c.external) << c.scheme;
}
