// Whom the updater trusts for TLS: the system's store, and a test's own
// certificate authority for a release server on a loopback address only.
#include <gtest/gtest.h>

#include <string>

#include "core/build_stamp.hpp"
#include "src/setup/download.hpp"
#include "src/setup/updater.hpp"
#include "unit/support/https_server.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::http_reply;
using kestrun_test::HttpsServer;

// A local HTTPS server signed by a throwaway authority answers an Updater, whose check() must
// trust it or fail according to the endpoint and the authority file in its config. The server and
// the DownloadSettings override stay in place for the whole loop, since each check makes a real
// request. A second test reads the built-in config under changed environment variables.
constexpr const char* kName = "updates.kestrun.test";

TEST(UpdaterTrust, ALoopbackAuthorityVouchesForLoopbackAddressesOnly) {
  kestrun_test::ScopedEnv env;
  // A proxy set in the environment would take the requests meant for the local server.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env.unset(v);
  kestrun_test::TempDir dir;
  const std::string ca = (dir.path() / "ca.pem").string();
  HttpsServer server(ca, {"127.0.0.1", kName}, [](const kestrun_test::HttpRequest&) {
    // Version 0.0.1 is older than the 1.0.0 given to the Updater, so a trusted check succeeds with
    // an empty result.
    return http_reply(200, R"({"version": "0.0.1", "platforms": {}})");
  });
  const std::string port = std::to_string(server.port());
  // The name reaches the same server, without the system's resolver.
  DownloadSettings settings = DownloadSettings::builtin();
  settings.resolve = {std::string(kName) + ":" + port + ":127.0.0.1"};
  ScopedDownloadSettings scoped(settings);

  struct Case {
    const char* name;
    std::string endpoint;
    std::string loopback_ca;
    bool trusted;
  };
  const Case cases[] = {
      {"an address of the loopback range", "https://127.0.0.1:" + port + "/latest.json", ca, true},
      {"the same without the authority", "https://127.0.0.1:" + port + "/latest.json", "", false},
      {"a name that resolves to loopback", "https://" + std::string(kName) + ":" + port + "/l", ca,
       false},
  };
  for (const auto& c : cases) {
    Updater updater({c.endpoint, "", c.loopback_ca}, "1.0.0");
    auto found = updater.check();
    if (c.trusted) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().text;
      EXPECT_FALSE(*found) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().kind, UpdaterErrorKind::Network) << c.name;
    }
  }
}

TEST(UpdaterTrust, TheEnvironmentNamesTheAuthorityButNeverTheKey) {
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_UPDATER_LOOPBACK_CA", "/tmp/ca.pem");
  env.set("KESTRUN_UPDATER_PUBKEY", "c29tZW9uZSBlbHNl");
  UpdaterConfig config = UpdaterConfig::builtin();
  EXPECT_EQ(config.loopback_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(config.pubkey, build_stamp::updater_pubkey());
  // Without this, two empty keys would pass the comparison above.
  EXPECT_FALSE(config.pubkey.empty());
}

}  // namespace
}  // namespace kestrun::setup
