// Downloads against a loopback HTTPS server with a CA made for the test; the
// test's host names are mapped to 127.0.0.1 by the client, never resolved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/files/digest.hpp"
#include "core/system/os_error.hpp"
#include "src/setup/download.hpp"
#include "unit/setup/recorded_file_sync.hpp"
#include "unit/support/https_server.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::setup {
namespace {

namespace fs = std::filesystem;
using kestrun_test::http_reply;
using kestrun_test::HttpReply;
using kestrun_test::HttpRequest;
using kestrun_test::read_file;
using kestrun_test::varied_bytes;

constexpr const char* kRelease = "releases.kestrun.test";
constexpr const char* kAssets = "assets.kestrun.test";
constexpr const char* kObjects = "objects.kestrun.test";

class DownloadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(v);
    server_ = std::make_unique<kestrun_test::HttpsServer>(
        tmp_ / "ca.pem", std::vector<std::string>{kRelease, kAssets, kObjects},
        [this](const HttpRequest& r) { return route(r); });
    settings_ = std::make_unique<ScopedDownloadSettings>(settings_for(server_->port()));
  }

  DownloadSettings settings_for(std::uint16_t port) const {
    DownloadSettings s = DownloadSettings::builtin();
    s.release_asset_hosts = {kRelease, kAssets, kObjects};
    s.ca_file = (tmp_ / "ca.pem").string();
    for (const char* h : {kRelease, kAssets, kObjects}) {
      s.resolve.push_back(std::string(h) + ":" + std::to_string(port) + ":127.0.0.1");
    }
    // Short limits for the stall cases, still far above a loopback transfer.
    s.read_timeout = std::chrono::seconds(2);
    s.total_timeout = std::chrono::seconds(3);
    return s;
  }

  std::string url(const std::string& path, const char* host = kRelease) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + path;
  }

  HttpReply route(const HttpRequest& r) {
    const std::string& t = r.target;
    if (t == "/file") return http_reply(200, body_);
    if (t.starts_with("/r")) {
      int n = std::stoi(t.substr(2));
      if (n == 0) return http_reply(200, body_);
      return http_reply(302, "", {"Location: /r" + std::to_string(n - 1)});
    }
    if (t == "/abs") return http_reply(301, "moved", {"Location: " + url("/file", kAssets)});
    if (t == "/to-http") {
      return http_reply(302, "", {"Location: http://" + std::string(kAssets) + "/file"});
    }
    if (t == "/to-path") return http_reply(302, "", {"Location: file"});
    if (t == "/to-evil") return http_reply(302, "", {"Location: https://evil.test/file"});
    if (t == "/no-location") return http_reply(301);
    if (t == "/bad-location") return http_reply(302, "", {"Location: /caf\xc3\xa9"});
    if (t == "/304") return http_reply(304);
    if (t == "/204") return http_reply(204);
    if (t == "/404") return http_reply(404, "not here");
    if (t == "/short-read") {
      HttpReply rep = http_reply(200, body_);
      rep.raw.resize(rep.raw.size() - 1000);
      return rep;
    }
    if (t == "/stall-body") {
      HttpReply rep = http_reply(200, body_);
      rep.raw.resize(rep.raw.size() - 1000);
      rep.stall = std::chrono::seconds(20);
      return rep;
    }
    if (t == "/stall-head") return HttpReply{"", std::chrono::seconds(20)};
    if (t == "/big") return http_reply(200, big_);
    if (t == "/paused") {
      // Half the body, then the rest once the test resumes it.
      HttpReply rep = http_reply(200, body_);
      const std::size_t cut = rep.raw.size() - body_.size() / 2;
      rep.rest = rep.raw.substr(cut);
      rep.raw.resize(cut);
      rep.before_rest = [this] {
        std::unique_lock lock(pause_mu_);
        pause_changed_.wait(lock, [&] { return resumed_; });
      };
      return rep;
    }
    return http_reply(404);
  }

  Result<void> fetch(const std::string& path, std::uint64_t size, const std::string& sha,
                     const fs::path& dest) {
    return download_verified(url(path), is_release_asset_host, dest, size, sha, "o arquivo");
  }

  kestrun_test::TempDir tmp_;
  kestrun_test::ScopedEnv env_;
  // Large enough for several reads of the body, not a multiple of them.
  const std::string body_ = varied_bytes(300001);
  const std::string digest_ = sha256_hex(std::string_view(body_));
  std::string big_;
  std::mutex pause_mu_;
  std::condition_variable pause_changed_;
  bool resumed_ = false;  // guarded by pause_mu_
  std::unique_ptr<kestrun_test::HttpsServer> server_;
  std::unique_ptr<ScopedDownloadSettings> settings_;
};

// Two downloads of one file at once share no part file: the second waits for
// the first and finds the file in place, fetched once.
TEST_F(DownloadServerTest, TwoDownloadsOfOneFileAtOnceFetchItOnce) {
  const fs::path dest = tmp_ / "prog";
  const fs::path part = tmp_ / "prog.part";
  auto within = [](auto pred, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         !pred() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  };
  std::string first = "not done", second = "not done";
  auto outcome = [](const Result<void>& r) { return r ? std::string("ok") : r.error(); };
  std::thread a([&] { first = outcome(fetch("/paused", body_.size(), digest_, dest)); });
  EXPECT_TRUE(within([&] { return fs::exists(part); }, std::chrono::seconds(20)));
  std::thread b([&] { second = outcome(fetch("/paused", body_.size(), digest_, dest)); });
  // A second download on its own would remove the first one's part file at
  // once; give it the moment to do so before the first one goes on.
  (void)within([&] { return !fs::exists(part); }, std::chrono::milliseconds(300));
  {
    std::lock_guard lock(pause_mu_);
    resumed_ = true;
  }
  pause_changed_.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  EXPECT_EQ(read_file(dest), body_);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(DownloadServerTest, FetchesIntoPlaceThroughAFreshPartFile) {
  const fs::path dest = tmp_ / "sub" / "deeper" / "prog";
  kestrun_test::write_file(tmp_ / "sub" / "deeper" / "prog.part", "left from an earlier run");
  auto r = fetch("/file", body_.size(), digest_, dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest), body_);
  EXPECT_FALSE(fs::exists(tmp_ / "sub" / "deeper" / "prog.part"));
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].user_agent, "kestrun");
  EXPECT_EQ(reqs[0].sni, kRelease);
}

TEST_F(DownloadServerTest, UpperCasePinMatchesAndWrongDigestFileIsReplaced) {
  const fs::path dest = tmp_ / "prog";
  std::string stale = body_;
  stale[100] ^= 1;
  kestrun_test::write_file(dest, stale);
  auto r = fetch("/file", body_.size(), kestrun_test::ascii_upper(digest_), dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest), body_);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(DownloadServerTest, MatchingFileIsReusedWithoutAnyRequestEvenWithTheServerDown) {
  const fs::path dest = tmp_ / "prog";
  kestrun_test::write_file(dest, body_);
  const std::string down = "https://" + std::string(kRelease) + ":" +
                           std::to_string(kestrun_test::dead_loopback_port()) + "/file";
  ScopedDownloadSettings offline(settings_for(0));
  auto r = download_verified(down, is_release_asset_host, dest, body_.size(),
                             kestrun_test::ascii_upper(digest_), "o arquivo");
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(server_->requests().empty());

  // The same address really is unreachable.
  auto missing = download_verified(down, is_release_asset_host, tmp_ / "other", body_.size(),
                                   digest_, "o arquivo");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("falha no download: ")) << missing.error();
}

// A pin whose size or digest is not filled in asks nothing of the server.
TEST_F(DownloadServerTest, AnUnsetPinIsRefusedBeforeAnyRequest) {
  for (auto [size, sha] :
       {std::pair<std::uint64_t, std::string>{0, ""}, {body_.size(), ""}, {0, digest_}}) {
    auto r = fetch("/file", size, sha, tmp_ / "prog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "o arquivo não tem tamanho e sha256 fixados; nada foi baixado");
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(tmp_ / "prog"));
}

TEST_F(DownloadServerTest, RedirectsAreFollowedUpToFour) {
  auto four = fetch("/r4", body_.size(), digest_, tmp_ / "a");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(read_file(tmp_ / "a"), body_);
  EXPECT_EQ(server_->requests().size(), 5u);

  auto five = fetch("/r5", body_.size(), digest_, tmp_ / "b");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error(), "o download passou de 4 redirecionamentos");
  EXPECT_EQ(server_->requests().size(), 10u);
  EXPECT_FALSE(fs::exists(tmp_ / "b"));
  EXPECT_FALSE(fs::exists(tmp_ / "b.part"));
}

TEST_F(DownloadServerTest, AbsoluteRedirectMovesToAnotherAllowedHost) {
  auto r = fetch("/abs", body_.size(), digest_, tmp_ / "a");
  ASSERT_TRUE(r) << r.error();
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].sni, kAssets);
  EXPECT_EQ(reqs[1].target, "/file");
}

TEST_F(DownloadServerTest, EveryFailureLeavesDestinationAndNoPartFile) {
  const std::uint64_t n = body_.size();
  std::string wrong = kestrun_test::ascii_upper(sha256_hex(std::string_view("other")));
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string sha;
    std::string want;  // exact text, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"/to-http", n, digest_,
       "redirecionamento para um endereço não aceito: http://assets.kestrun.test/file"},
      {"/to-path", n, digest_, "redirecionamento para um endereço não aceito: file"},
      {"/to-evil", n, digest_, "download recusado: host fora da lista (evil.test)"},
      {"/no-location", n, digest_, "redirecionamento sem Location em " + url("/no-location")},
      {"/bad-location", n, digest_, "redirecionamento sem Location em " + url("/bad-location")},
      {"/304", n, digest_, "redirecionamento sem Location em " + url("/304")},
      {"/204", n, digest_, "o download respondeu HTTP 204"},
      {"/404", n, digest_, "o download respondeu HTTP 404"},
      {"/file", n - 1, digest_, "o arquivo passou de " + std::to_string(n - 1) + " bytes"},
      {"/file", n + 1, digest_,
       "o arquivo tem " + std::to_string(n) + " bytes; o fixado é " + std::to_string(n + 1)},
      {"/file", n, wrong,
       "o arquivo: sha256 não confere (fixado " + wrong + ", baixado " + digest_ + ")"},
      {"/short-read", n, digest_, "download interrompido: …"},
      {"/file", 0, "", "o arquivo não tem tamanho e sha256 fixados; nada foi baixado"},
      {"/stall-body", n, digest_, "download interrompido: …"},
      {"/stall-head", n, digest_, "falha no download: …"},
  };
  const fs::path dest = tmp_ / "prog";
  for (const auto& c : cases) {
    kestrun_test::write_file(dest, "old content");
    auto r = fetch(c.path, c.size, c.sha, dest);
    ASSERT_FALSE(r) << c.path;
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().starts_with(prefix)) << c.path << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.want) << c.path;
    }
    EXPECT_EQ(read_file(dest), "old content") << c.path;
    EXPECT_FALSE(fs::exists(tmp_ / "prog.part")) << c.path;
  }
}

TEST_F(DownloadServerTest, ServerOutsideTheTrustedCaIsRefused) {
  DownloadSettings s = settings_for(server_->port());
  s.ca_file = (tmp_ / "other-ca.pem").string();
  kestrun_test::HttpsServer other(s.ca_file, {"unused.kestrun.test"},
                                  [](const HttpRequest&) { return http_reply(200); });
  ScopedDownloadSettings untrusted(s);
  auto r = fetch("/file", body_.size(), digest_, tmp_ / "prog");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("falha no download: ")) << r.error();
  EXPECT_FALSE(fs::exists(tmp_ / "prog"));
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(DownloadServerTest, FileSystemFailuresNameThePath) {
  // The parent folder cannot be made: a file stands in its place.
  kestrun_test::write_file(tmp_ / "blocker", "x");
  auto a = fetch("/file", body_.size(), digest_, tmp_ / "blocker" / "prog");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("falha ao criar " + (tmp_ / "blocker").string() + ": "))
      << a.error();

  // The part file's name is taken by a folder that cannot be removed.
  kestrun_test::write_file(tmp_ / "p.part" / "keep", "x");
  auto b = fetch("/file", body_.size(), digest_, tmp_ / "p");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with("falha ao gravar " + (tmp_ / "p.part").string() + ": "))
      << b.error();
  EXPECT_FALSE(fs::exists(tmp_ / "p"));

  // The destination is a folder with content: the rename fails.
  kestrun_test::write_file(tmp_ / "d" / "inside", "x");
  auto c = fetch("/file", body_.size(), digest_, tmp_ / "d");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("falha ao publicar " + (tmp_ / "d").string() + ": "))
      << c.error();
  EXPECT_FALSE(fs::exists(tmp_ / "d.part"));
  EXPECT_EQ(read_file(tmp_ / "d" / "inside"), "x");
}

// The part file reaches the disk before it takes the destination's name; a
// sync that fails leaves the destination as it was and renames nothing.
TEST_F(DownloadServerTest, ThePartFileIsSyncedBeforeItTakesTheDestinationsName) {
  kestrun_test::RecordedFileSync recording;
  const auto inode = kestrun_test::RecordedFileSync::inode;
  std::vector<std::string>& calls = recording.calls;

  const fs::path dest = tmp_ / "prog";
  kestrun_test::write_file(dest, "old content");
  auto r = fetch("/file", body_.size(), digest_, dest);
  ASSERT_TRUE(r) << r.error();
  struct stat placed {};
  ASSERT_EQ(::stat(dest.c_str(), &placed), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + inode(placed),
                                             "rename " + inode(placed) + " to prog"}));
  EXPECT_EQ(read_file(dest), body_);

  calls.clear();
  recording.sync_error = EIO;
  kestrun_test::write_file(dest, "old content");
  auto failed = fetch("/file", body_.size(), digest_, dest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "falha ao gravar " + (tmp_ / "prog.part").string() + ": " +
                                kestrun::os_error_text(EIO));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("sync ")) << calls[0];
  EXPECT_EQ(read_file(dest), "old content");
  EXPECT_FALSE(fs::exists(tmp_ / "prog.part"));
}

// ---- In-memory variant ---------------------------------------------------

TEST_F(DownloadServerTest, AssetIntoMemoryThroughFourRedirectsWithUpperCasePin) {
  auto r = download_asset("graft", url("/r4"), body_.size(), kestrun_test::ascii_upper(digest_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, body_);

  // A user part and a port in the address are judged by the host alone.
  const std::string with_user =
      "https://someone@" + std::string(kObjects) + ":" + std::to_string(server_->port()) + "/file";
  auto user = download_asset("graft", with_user, body_.size(), digest_);
  ASSERT_TRUE(user) << user.error().message;
  EXPECT_EQ(server_->requests().back().sni, kObjects);

  auto five = download_asset("graft", url("/r5"), body_.size(), digest_);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message, "o download passou de 4 redirecionamentos");
}

TEST_F(DownloadServerTest, AssetFailures) {
  const std::uint64_t n = body_.size();
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string sha;
    std::string want;
  };
  const std::string wrong = std::string(64, 'A');
  const Case cases[] = {
      {"/file", n + 1, digest_,
       "graft: o download tem " + std::to_string(n) + " bytes, o manifesto fixa " +
           std::to_string(n + 1)},
      {"/file", n, wrong,
       "graft: sha256 não confere (manifesto " + wrong + ", baixado " + digest_ + ")"},
      {"/to-evil", n, digest_, "download recusado: host fora da lista (evil.test)"},
      {"/204", n, digest_, "o download respondeu HTTP 204"},
      {"/no-location", n, digest_, "redirecionamento sem Location em " + url("/no-location")},
      {"/short-read", n, digest_, "download interrompido: …"},
      {"/file", 0, "", "graft não tem tamanho e sha256 fixados; nada foi baixado"},
      // The whole call is limited, body included.
      {"/stall-body", n, digest_, "download interrompido: …"},
  };
  for (const auto& c : cases) {
    auto r = download_asset("graft", url(c.path), c.size, c.sha);
    ASSERT_FALSE(r) << c.path;
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().message.starts_with(prefix)) << c.path << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.want) << c.path;
    }
  }
}

TEST_F(DownloadServerTest, AssetMemoryLimitIsExactly32MiB) {
  big_ = varied_bytes(kAssetMemoryLimit);
  DownloadSettings s = settings_for(server_->port());
  s.total_timeout = std::chrono::seconds(60);
  ScopedDownloadSettings slow_ok(s);
  auto at_limit =
      download_asset("graft", url("/big"), big_.size(), sha256_hex(std::string_view(big_)));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->size(), kAssetMemoryLimit);

  big_.push_back('x');
  auto over = download_asset("graft", url("/big"), big_.size(), std::string(64, '0'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "o download passou de 33554432 bytes");
}

}  // namespace
}  // namespace kestrun::setup
