#include "peer/formats/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/support/log_capture.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun::formats;
namespace formats = kestrun::formats;
using kestrun_test::read_file;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class Settings : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("kestrun_settings_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name()) /
           "remote";
    fs::remove_all(dir_.parent_path());
    fs::create_directories(dir_);
    logs_.emplace();
  }
  void TearDown() override {
    logs_.reset();
    fs::remove_all(dir_.parent_path());
  }
  fs::path dir_;
  // The library's warnings about the settings files.
  std::vector<std::string> warnings() const {
    return logs_->texts("kestrun_lib::remote", kestrun::log::Level::warn);
  }
  std::optional<kestrun_test::LogCapture> logs_;
};

}  // namespace

TEST_F(Settings, ModeFileRoundTrip) {
  const fs::path p = mode_path(dir_);
  EXPECT_EQ(read_mode_file(p), ModeFile{});  // missing: default, silently
  ASSERT_TRUE(write_mode_file(p, 8080, Mode::Lan));
  EXPECT_EQ(read_file(p), "{\n  \"mode\": \"lan\",\n  \"lanPort\": 8080\n}");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_mode_file(p), (ModeFile{Mode::Lan, 8080}));
  ASSERT_TRUE(write_mode_file(p, 0, Mode::Auto));
  EXPECT_EQ(read_file(p), "{\n  \"mode\": \"auto\",\n  \"lanPort\": 0\n}");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Settings, ModeFileReading) {
  struct Case {
    std::string text;
    ModeFile want;
    std::string warning;  // substring of the parser's part; empty: no warning
  };
  const Case cases[] = {
      {R"({"mode":"lan"})", {Mode::Lan, 0}, ""},
      {R"({"lanPort":65535,"mode":"auto","extra":[1]})", {Mode::Auto, 65535}, ""},
      {R"({"mode":"lan","lanPort":70000})", {}, "expected u16"},
      {R"({"mode":"lan","lanPort":-1})", {}, "expected u16"},
      {R"({"mode":"lan","lanPort":1.0})", {}, "expected u16"},
      {R"({"lanPort":1})", {}, "missing field `mode`"},
      {R"({"mode":"LAN"})", {}, "unknown variant `LAN`"},
      {R"({"mode":"lan","mode":"lan"})", {}, "duplicate field `mode`"},
      {R"({"mode":"lan"} x)", {}, "parse error"},
      {"", {}, "parse error"},
  };
  const fs::path p = mode_path(dir_);
  for (const Case& c : cases) {
    logs_->clear();
    write_plain(p, c.text);
    EXPECT_EQ(read_mode_file(p), c.want) << c.text;
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings().empty()) << c.text;
    } else {
      ASSERT_EQ(warnings().size(), 1u) << c.text;
      const std::string w = warnings()[0];
      EXPECT_TRUE(w.starts_with("remote: " + p.string() + ": ")) << w;
      EXPECT_TRUE(w.ends_with("; using the default mode")) << w;
      EXPECT_NE(w.find(c.warning), std::string::npos) << w;
    }
  }
  // A folder in place of the file cannot be read: default, no warning.
  fs::remove(p);
  fs::create_directories(p);
  logs_->clear();
  EXPECT_EQ(read_mode_file(p), ModeFile{});
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Settings, RelayChecks) {
  struct Case {
    std::string url, token;
    std::string result;  // the normalized url, or the error text
    bool ok;
  };
  const std::string invalid = "o endereço do servidor não é válido";
  const std::string not_https = "o endereço do servidor precisa começar com https://";
  const std::string bad_token = "o token tem 64 caracteres, de 0 a 9 e de a a f";
  std::string upper = kToken;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"HTTPS://EX.COM", kToken, "https://ex.com/", true},
      {"  https://ex.com:443/a/./b/../c?q=1 2#f g \n", " " + kToken + "\t",
       "https://ex.com/a/c?q=1%202#f%20g", true},
      {"https://Ex.com:08443", upper, "https://ex.com:8443/", true},
      {"https:ex.com", kToken, "https://ex.com/", true},
      {"https:\\\\ex.com\\a\\b", kToken, "https://ex.com/a/b", true},
      {"https://user:pa ss@ex.com/a b", kToken, "https://user:pa%20ss@ex.com/a%20b", true},
      {"https://[0:0::1]:99", kToken, "https://[::1]:99/", true},
      {"https://[::ffff:1.2.3.4]/", kToken, "https://[::ffff:102:304]/", true},
      {"https://0x7f.1/", kToken, "https://127.0.0.1/", true},
      {"https://192.168.000.1.", kToken, "https://192.168.0.1/", true},
      {"https://b\xc3\xbc"
       "cher.de",
       kToken, "https://xn--bcher-kva.de/", true},
      {"https://ex%2Ecom/%2e%2E/x", kToken, "https://ex.com/x", true},
      {"http://ex.com", kToken, not_https, false},
      {"ftp://ex.com", kToken, not_https, false},
      {"mailto:someone@ex.com", kToken, not_https, false},
      {"ex.com", kToken, invalid, false},
      {"", kToken, invalid, false},
      {"https://", kToken, invalid, false},
      {"https://@ex.com:1:2", kToken, invalid, false},
      {"https://ex ample.com", kToken, invalid, false},
      {"https://ex.com:65536", kToken, invalid, false},
      {"https://ex.com:8a", kToken, invalid, false},
      {"https://1.2.3.256", kToken, invalid, false},
      {"https://[::1", kToken, invalid, false},
      {"https://ex.com", kToken.substr(1), bad_token, false},
      {"https://ex.com", kToken.substr(1) + "g", bad_token, false},
      {"https://ex.com", kToken + "0", bad_token, false},
      {"http://ex.com", "short", not_https, false},  // the address is checked first
  };
  for (const Case& c : cases) {
    auto r = validate_relay_settings(c.url, c.token);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->url, c.result) << c.url;
      std::string_view t = c.token;
      EXPECT_EQ(r->token, t.substr(t.find_first_not_of(" \t"), 64));
    } else {
      ASSERT_FALSE(r) << c.url << " -> " << r->url;
      EXPECT_EQ(r.error(), c.result) << c.url;
    }
  }
}

TEST_F(Settings, RelayFileRoundTripAndErrors) {
  const fs::path p = relay_path(dir_);
  auto none = read_relay_info(p);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(save_relay_info(p, std::nullopt));  // removing a missing file succeeds

  const RelayInfo info{"https://relay.example/", kToken};
  ASSERT_TRUE(save_relay_info(p, info));
  EXPECT_EQ(read_file(p),
            "{\n  \"url\": \"https://relay.example/\",\n  \"token\": \"" + kToken + "\"\n}");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = read_relay_info(p);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, info);

  struct Case {
    std::string text;
    std::string error;  // after "{path}: "; empty: reads
  };
  const Case cases[] = {
      {R"({"token":")" + kToken + R"(","url":"HTTPS://Relay.Example","x":1})", ""},
      {R"({"url":"https://a/","url":"https://a/","token":")" + kToken + R"("})",
       "arquivo ilegível"},
      {R"({"url":"https://a/"})", "arquivo ilegível"},
      {R"({"url":1,"token":")" + kToken + R"("})", "arquivo ilegível"},
      {"not json", "arquivo ilegível"},
      {R"({"url":"http://a/","token":")" + kToken + R"("})",
       "o endereço do servidor precisa começar com https://"},
      {R"({"url":"https://a/","token":"abc"})", "o token tem 64 caracteres, de 0 a 9 e de a a f"},
  };
  for (const Case& c : cases) {
    write_plain(p, c.text);
    auto r = read_relay_info(p);
    if (c.error.empty()) {
      ASSERT_TRUE(r && *r) << c.text;
      EXPECT_EQ((*r)->url, "https://relay.example/");  // normalized, not the raw text
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), p.string() + ": " + c.error);
    }
  }

  ASSERT_TRUE(save_relay_info(p, std::nullopt));
  EXPECT_FALSE(fs::exists(p));

  fs::create_directories(p / "x");  // unreadable and not removable
  auto unreadable = read_relay_info(p);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), p.string() + ": Is a directory (os error 21)");
  auto unremovable = save_relay_info(p, std::nullopt);
  ASSERT_FALSE(unremovable);
  EXPECT_TRUE(unremovable.error().starts_with(p.string() + ": "));
}

TEST_F(Settings, ReadingCommands) {
  int tunnel_reads = 0;
  auto tunnel = [&] {
    ++tunnel_reads;
    return nlohmann::ordered_json{{"state", "off"}};
  };
  auto relay = remote_relay_get(dir_);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->dump(), R"({"url":null,"configured":false})");
  auto mode = remote_mode_get(dir_, tunnel);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->dump(), R"({"mode":"auto","ownServer":false,"tunnel":{"state":"off"}})");

  ASSERT_TRUE(write_mode_file(mode_path(dir_), 0, Mode::Lan));
  ASSERT_TRUE(save_relay_info(relay_path(dir_), RelayInfo{"https://r.example/", kToken}));
  relay = remote_relay_get(dir_);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->dump(), R"({"url":"https://r.example/","configured":true})");
  EXPECT_EQ(relay->dump().find(kToken), std::string::npos);
  mode = remote_mode_get(dir_, tunnel);
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)["mode"], "lan");
  EXPECT_EQ((*mode)["ownServer"], true);

  write_plain(relay_path(dir_), R"({"url":"http://r/","token":")" + kToken + R"("})");
  const std::string err =
      relay_path(dir_).string() + ": o endereço do servidor precisa começar com https://";
  EXPECT_EQ(remote_relay_get(dir_).error().message, err);
  tunnel_reads = 0;
  EXPECT_EQ(remote_mode_get(dir_, tunnel).error().message, err);
  EXPECT_EQ(tunnel_reads, 0);
  EXPECT_EQ(relay_info_json(RelayInfo{"u", "t"}).dump(), R"({"token":"t","url":"u"})");
}
