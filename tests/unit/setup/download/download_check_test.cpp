// URL check, redirect step, host filters and pin test: no network.
#include <gtest/gtest.h>

#include <string>

#include "core/files/digest.hpp"
#include "src/setup/download.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::setup {
namespace {

std::string check(const std::string& url) {
  auto r = check_download_url(url, is_release_asset_host);
  return r ? "ok" : r.error();
}

TEST(CheckDownloadUrl, JudgesTheHostTheRequestGoesTo) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"https://github.com/o/r/releases/download/v1/a.tar.gz", "ok"},
      // A user part and a port do not count, only the host.
      {"https://user:secret@GitHub.com:8443/x", "ok"},
      {"HTTPS://objects.githubusercontent.com/x", "ok"},
      {"github.com/x", "endereço sem esquema: github.com/x"},
      {"http://github.com/x", "download recusado: só HTTPS (http://github.com/x)"},
      {"ftp://github.com/x", "download recusado: só HTTPS (ftp://github.com/x)"},
      {"https://evil.example/x", "download recusado: host fora da lista (evil.example)"},
      {"https://github.com@evil.example/x", "download recusado: host fora da lista (evil.example)"},
      {"https://evil.example#@github.com/", "download recusado: host fora da lista (evil.example)"},
      {"https://evil.example?@github.com/", "download recusado: host fora da lista (evil.example)"},
      {"https://github.com./x", "download recusado: host fora da lista (github.com.)"},
      // Texts that libcurl reads as an allowed host while a plain split of
      // the authority reads another one are refused.
      {"https://git%68ub.com/x", "download recusado: host fora da lista (git%68ub.com)"},
      {"https:///github.com/x", "download recusado: host fora da lista ()"},
      // What libcurl cannot request at all.
      {"https://github.com:99999/x",
       "falha no download: Port number was not a decimal number between 0 and 65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url), c.want) << c.url;
}

TEST(FollowRedirect, AcceptsAbsoluteHttpsAndRootedPathsOnly) {
  const std::string cur = "https://github.com:8443/a/b?q=1#f";
  struct Case {
    std::optional<std::string> location;
    std::string want;
  };
  const Case cases[] = {
      {"/next/file?x=2", "https://github.com:8443/next/file?x=2"},
      {"/", "https://github.com:8443/"},
      {"https://objects.githubusercontent.com/y", "https://objects.githubusercontent.com/y"},
      {std::nullopt, "redirecionamento sem Location em " + cur},
      {"http://github.com/y", "redirecionamento para um endereço não aceito: http://github.com/y"},
      {"HTTPS://github.com/y",
       "redirecionamento para um endereço não aceito: HTTPS://github.com/y"},
      {"next/file", "redirecionamento para um endereço não aceito: next/file"},
      {"", "redirecionamento para um endereço não aceito: "},
  };
  for (const auto& c : cases) {
    auto r = follow_redirect(cur, c.location);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.location.value_or("<none>");
  }
  auto bad = follow_redirect("no-scheme", std::string("/x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "endereço atual inválido");
}

TEST(HostFilters, BuiltInHosts) {
  for (const char* h : {"github.com", "GitHub.COM", "objects.githubusercontent.com",
                        "release-assets.githubusercontent.com"}) {
    EXPECT_TRUE(is_release_asset_host(h)) << h;
  }
  for (const char* h : {"api.github.com", "github.com.", "evilgithub.com", "", "huggingface.co"}) {
    EXPECT_FALSE(is_release_asset_host(h)) << h;
  }
  for (const char* h :
       {"huggingface.co", "HuggingFace.CO", "cdn-lfs.hf.co", "x.hf.co", "X.HF.CO"}) {
    EXPECT_TRUE(is_model_host(h)) << h;
  }
  for (const char* h : {".hf.co", "hf.co", "evilhf.co", "x.hf.co.evil", "github.com", ""}) {
    EXPECT_FALSE(is_model_host(h)) << h;
  }
}

TEST(HostFilters, SettingsReplaceTheListsUntilRestored) {
  {
    DownloadSettings s = DownloadSettings::builtin();
    s.release_asset_hosts = {"releases.kestrun.test"};
    s.model_host = "models.kestrun.test";
    s.model_cdn_domain = "cdn.kestrun.test";
    ScopedDownloadSettings scoped(s);
    EXPECT_TRUE(is_release_asset_host("Releases.Kestrun.Test"));
    EXPECT_FALSE(is_release_asset_host("github.com"));
    EXPECT_TRUE(is_model_host("a.cdn.kestrun.test"));
    EXPECT_FALSE(is_model_host("huggingface.co"));
    EXPECT_EQ(download_settings().release_asset_hosts.size(), 1u);
  }
  EXPECT_TRUE(is_release_asset_host("github.com"));
  EXPECT_TRUE(is_model_host("huggingface.co"));
}

TEST(TunnelProgramPin, UrlJoinsBaseVersionAndAsset) {
  TunnelProgramPin p = DownloadSettings::builtin().tunnel;
  EXPECT_EQ(p.url(),
            "https://github.com/cloudflare/cloudflared/releases/download/2026.11.1/"
            "cloudflared-linux-amd64");
  EXPECT_EQ(p.label, "o cloudflared");
  EXPECT_TRUE(check_download_url(p.url(), is_release_asset_host));
}

TEST(FileMatchesPin, SizeAndDigestIgnoringCase) {
  kestrun_test::TempDir tmp;
  const std::string content = "pinned content\n";
  const std::string digest = sha256_hex(std::string_view(content));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
  kestrun_test::write_file(tmp / "f", content);
  std::filesystem::create_symlink(tmp / "f", tmp / "link");
  std::filesystem::create_directory(tmp / "dir");

  EXPECT_TRUE(file_matches_pin(tmp / "f", content.size(), digest));
  EXPECT_TRUE(file_matches_pin(tmp / "f", content.size(), upper));
  EXPECT_TRUE(file_matches_pin(tmp / "link", content.size(), digest));
  EXPECT_FALSE(file_matches_pin(tmp / "f", content.size() + 1, digest));
  EXPECT_FALSE(file_matches_pin(tmp / "f", content.size(), std::string(64, '0')));
  EXPECT_FALSE(file_matches_pin(tmp / "f", content.size(), digest.substr(1)));
  EXPECT_FALSE(file_matches_pin(tmp / "missing", content.size(), digest));
  EXPECT_FALSE(file_matches_pin(tmp / "dir", 0, digest));
}

}  // namespace
}  // namespace kestrun::setup
