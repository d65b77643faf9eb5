#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/bridge/local_files.hpp"

using namespace kestrun::shell;
namespace fs = std::filesystem;

namespace {

// Escapes all but the unreserved characters, the slash included: "/a b" becomes "%2Fa%20b". The
// loop variable is unsigned so that isalnum is defined and c >> 4 stays within 0 to 15 for bytes
// above 7F.
std::string encode(const std::string& path) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("kestrun-local-home-" + std::to_string(getpid()));
    for (const char* d :
         {"Pictures", ".ssh", ".cache/thumbnails/large", ".config/app", ".kestrun/agent/x"})
      fs::create_directories(home / d);
    for (const char* f :
         {"Pictures/a.png", "Pictures/b.JPG", ".ssh/x.png", ".cache/thumbnails/large/x.png",
          "Pictures/notes.txt", ".config/app/icon.png", ".kestrun/agent/x/pic.db.png"})
      std::ofstream(home / f) << "img";
    // This name matches no image pattern, so the scope can only be asked about it through the link
    // key.png.
    std::ofstream(home / ".ssh" / "id_ed25519") << "secret";
    // The three links cover the cases that matter: an allowed name for a denied file, a refused
    // name for an allowed file, and one where name and target both pass.
    fs::create_symlink(home / ".ssh" / "id_ed25519", home / "Pictures" / "key.png");
    fs::create_symlink(home / "Pictures" / "a.png", home / "Pictures" / "a-link");
    fs::create_symlink(home / "Pictures" / "a.png", home / "Pictures" / "ok-link.png");
    old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home.c_str(), 1);
    fs::remove_all(home);
  }
  int status(const std::string& uri) {
    LocalFileAnswer a = open_local_file(standard_asset_scope(), uri);
    // On success the caller owns the descriptor and has to close it.
    if (a.fd >= 0) close(a.fd);
    return a.status;
  }
  std::string url(const fs::path& p) { return "asset://localhost/" + encode(p.string()); }
  fs::path home;
  std::string old_home;
};

}  // namespace

TEST(StandardAssetScope, Patterns) {
  FileScope s = standard_asset_scope();
  // 18 patterns for $HOME, then the same number for $TEMP, so index 17 ends the first group and 18
  // starts the second. Upper-case forms are listed separately because the glob match minds letter
  // case.
  ASSERT_EQ(s.allow.size(), 36u);
  EXPECT_EQ(s.allow[0], "$HOME/**/*.png");
  EXPECT_EQ(s.allow[17], "$HOME/**/*.ICO");
  EXPECT_EQ(s.allow[18], "$TEMP/**/*.png");
  EXPECT_EQ(s.allow[35], "$TEMP/**/*.ICO");
  EXPECT_EQ(s.deny, (std::vector<std::string>{
                        "$HOME/.ssh/**", "$HOME/.gnupg/**", "$HOME/.cache/thumbnails/**",
                        "$HOME/.kestrun/agent/**/*.db*", "$HOME/.brel/agent/**/*.db*"}));
}

TEST_F(LocalFiles, Answers) {
  // A missing file is 404 only where the scope would have allowed it; .ssh/missing.png gets 403,
  // so the answer does not tell whether a denied file exists. Broken escapes, another host and an
  // encoded zero byte are 403 as well. "pic.db.png" passes "*.png" but also fits the denied
  // "*.db*".
  struct Case {
    std::string uri;
    int status;
  } cases[] = {
      {url(home / "Pictures/a.png"), 200},
      {url(home / "Pictures/b.JPG"), 200},
      {url(home / ".config/app/icon.png"), 200},  // a hidden folder no pattern denies
      {url(home / "Pictures/ok-link.png"), 200},  // a link that stays in scope
      {"asset://localhost" + (home / "Pictures/a.png").string(), 200},  // unencoded
      {url(home / ".ssh/x.png"), 403},
      {url(home / ".cache/thumbnails/large/x.png"), 403},
      {url(home / "Pictures/notes.txt"), 403},
      {url(home / "Pictures/key.png"), 403},  // a .png link into ~/.ssh
      {url(home / "Pictures/a-link"), 403},   // a refused name for an allowed file
      {url(home / ".kestrun/agent/x/pic.db.png"), 403},
      {"asset://localhost/" + encode((home / "Pictures").string()) + "%2F..%2F.ssh%2Fx.png", 403},
      {"asset://localhost/" + encode((home / "Pictures").string()) + "%2F..%2FPictures%2Fa.png",
       403},
      {url(home / "Pictures/missing.png"), 404},
      {url(home / ".ssh/missing.png"), 403},
      {url("/etc/hosts"), 403},
      {"asset://elsewhere/" + encode((home / "Pictures/a.png").string()), 403},
      {"asset://localhost/" + encode((home / "Pictures").string()) + "%2Fa.png%00.txt", 403},
      {"asset://localhost/%zz", 403},
      {"asset://localhost/%2", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.uri), c.status) << c.uri;
}

TEST_F(LocalFiles, ServesTheRealFile) {
  // A folder can carry an allowed name, yet there is no file to serve, hence 404.
  fs::create_directories(home / "Pictures/dir.png");
  EXPECT_EQ(status(url(home / "Pictures/dir.png")), 404);
  LocalFileAnswer a = open_local_file(standard_asset_scope(), url(home / "Pictures/ok-link.png"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.size, 3);
  // The buffer is zeroed and larger than the file, so the three bytes read end in a terminator for
  // std::string.
  char buf[8] = {};
  EXPECT_EQ(read(a.fd, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "img");
  close(a.fd);
}

TEST(PercentDecode, Cases) {
  std::string out;
  EXPECT_TRUE(percent_decode("%2Fhome%2Fa%20b.png", out));
  EXPECT_EQ(out, "/home/a b.png");
  // `out` is reused, so each successful call has to replace the earlier text. Decoding works on
  // bytes: these two together are one UTF-8 letter.
  EXPECT_TRUE(percent_decode("%C3%A9", out));
  EXPECT_EQ(out, "\xC3\xA9");
  EXPECT_FALSE(percent_decode("%", out));
  EXPECT_FALSE(percent_decode("a%4", out));
  EXPECT_FALSE(percent_decode("%g0", out));
}
