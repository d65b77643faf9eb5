// Pairing through the commands, as the settings page does it: the code and
// its QR code, read back by a QR reader into the pairing URI; the command-line
// phone pairing with that URI through the relay server's local-network
// listener (a loopback address); the user's answer; then the phone's first
// normal connection.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/files/file_read.hpp"
#include "peer/formats/settings.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/lifecycle.hpp"
#include "src/remote/pairing_commands.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/recorded_events.hpp"
#include "tests/unit/support/test_dirs.hpp"
#include "tests/unit/support/test_env.hpp"
#include "unit/host/host_fixture.hpp"
#include "unit/remote/remote_home.hpp"

using namespace kestrun_test::host_fixture;
using kestrun_test::invoke_json;
using kestrun_test::ScopedEnv;
using kestrun_test::TempDir;
using ordered_json = nlohmann::ordered_json;
namespace remote = kestrun::remote;

namespace {

// Standard output (with standard error unless `quiet`) of a shell command,
// and its exit status.
struct Ran {
  int status = -1;
  std::string out;
};

Ran run_shell(const std::string& command, bool quiet = false) {
  Ran ran;
  FILE* pipe = ::popen((command + (quiet ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
  if (!pipe) return ran;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    ran.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// The modules as a grey PNG, each module `scale` pixels wide, inside the
// four-module quiet zone a reader needs.
void write_qr_png(const fs::path& path, std::size_t size, const std::string& modules,
                  std::size_t scale = 4) {
  const std::size_t quiet = 4;
  const std::size_t side = (size + 2 * quiet) * scale;
  std::string raw;
  for (std::size_t y = 0; y < side; ++y) {
    raw.push_back(0);  // filter: none
    for (std::size_t x = 0; x < side; ++x) {
      std::size_t my = y / scale, mx = x / scale;
      bool dark = my >= quiet && mx >= quiet && my < quiet + size && mx < quiet + size &&
                  modules[(my - quiet) * size + (mx - quiet)] == '1';
      raw.push_back(dark ? 0 : static_cast<char>(255));
    }
  }
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                     reinterpret_cast<const Bytef*>(raw.data()), raw.size()),
            Z_OK);
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(side));
  put_u32(header, static_cast<std::uint32_t>(side));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream(path, std::ios::binary) << png;
}

std::string phone_tool() {
  return kestrun_test::test_binary_dir() + "/programs/kestrun-phone/kestrun-phone";
}

// The relay server's second listener on 127.0.0.2 stands in for the
// computer's local-network address.
class PairingCommandsTest : public kestrun_test::remote_home::RemoteHomeTest {
 protected:
  // The pairing URI of a begin reply, as a QR reader sees it.
  std::string read_qr(const ordered_json& reply) {
    const fs::path png = home_.path() / "qr.png";
    write_qr_png(png, reply["qrSize"].get<std::size_t>(), reply["qrModules"].get<std::string>());
    auto read = run_shell("zbarimg --raw -q " + quoted(png.string()), true);
    EXPECT_EQ(read.status, 0) << read.out;
    while (!read.out.empty() && read.out.back() == '\n') read.out.pop_back();
    return read.out;
  }
  std::string phone(const std::string& args) {
    return phone_tool() + " --key " + quoted((home_.path() / "phone.key").string()) + " " + args;
  }
};

// From a switched-off remote control: the begin switches it on and answers
// the code with its QR code; a declined phone is refused, an allowed one is
// stored and then connects as a paired phone.
TEST_F(PairingCommandsTest, ThePhonePairsWithTheQrCodeAndThenConnects) {
  std::error_code ec;
  ASSERT_FALSE(fs::exists(remote::enabled_file(), ec));
  ASSERT_EQ(
      run_shell(phone_tool() + " keygen " + quoted((home_.path() / "phone.key").string())).status,
      0);

  for (bool allow : {false, true}) {
    const std::size_t round = allow ? 1 : 0;
    ordered_json reply = call_ok("remote_pair_begin");
    ASSERT_TRUE(fs::is_regular_file(remote::enabled_file()));
    auto h = running_host();
    ASSERT_TRUE(h);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"display", "qrOnly", "expiresInMs",
                                                        "qrSize", "qrModules"}));
    const std::string display = reply["display"];
    EXPECT_TRUE(
        std::regex_match(display, std::regex("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}")))
        << display;
    EXPECT_EQ(reply["qrOnly"], true);
    EXPECT_EQ(reply["expiresInMs"], 180000);
    const auto size = reply["qrSize"].get<std::size_t>();
    const std::string modules = reply["qrModules"];
    EXPECT_EQ((size - 17) % 4, 0u);
    EXPECT_EQ(modules.size(), size * size);
    EXPECT_EQ(modules.find_first_not_of("01"), std::string::npos);

    const std::string uri = read_qr(reply);
    std::string code = display;
    std::erase(code, '-');
    const std::string lan = *h->net->lan_relay;
    EXPECT_EQ(uri.substr(0, uri.find("&pt=")), "kestrun://pair/" + code + "?mode=lan&host=" +
                                                   formats::key_hex(h->endpoint.public_key()) +
                                                   "&r=" + kestrun::pairing::percent_encode(lan));

    Ran paired_run;
    std::thread phone_thread(
        [&] { paired_run = run_shell(phone("pair " + quoted(uri) + " --name Moto")); });
    // (The phone may retry a slow relay a few times.)
    auto asked = events_->wait("remote:pair-confirm", round, std::chrono::seconds(60));
    if (!asked) {
      phone_thread.join();
      FAIL() << "no confirmation; the phone printed: " << paired_run.out;
    }
    EXPECT_EQ(asked->payload["name"], "Moto");
    call_ok("remote_pair_answer",
            ordered_json{{"id", asked->payload["id"]}, {"allow", allow}}.dump());
    phone_thread.join();
    // The phone shows the check code the computer asked about.
    EXPECT_NE(paired_run.out.find(ordered_json{{"check", asked->payload["check"]}}.dump()),
              std::string::npos)
        << paired_run.out;
    auto ended = events_->wait("remote:pairing-ended", round);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->payload["outcome"], allow ? "paired" : "refused");
    if (!allow) {
      EXPECT_EQ(paired_run.status, 1) << paired_run.out;
      EXPECT_NE(paired_run.out.find(R"("ok":false,"error":"refused")"), std::string::npos)
          << paired_run.out;
      EXPECT_TRUE(host::list_devices(*h).empty());
      EXPECT_EQ(events_->count("remote:devices"), 0u);
      continue;
    }
    EXPECT_EQ(paired_run.status, 0) << paired_run.out;
    auto devices = events_->wait("remote:devices");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->payload.size(), 1u);
    EXPECT_EQ(devices->payload[0]["id"], asked->payload["deviceId"]);
    EXPECT_EQ(devices->payload[0]["name"], "Moto");
    EXPECT_EQ(devices->payload[0]["lastSeen"], nullptr);
    // The relay server lets the phone in from now on, and the pairing's own
    // admission is gone.
    auto phone_key = formats::parse_key_text(asked->payload["deviceId"].get<std::string>());
    ASSERT_TRUE(phone_key);
    EXPECT_TRUE(h->net->allow->contains(*phone_key));
    EXPECT_FALSE(h->net->allow->read(
        [](const kestrun::devices::Allow::State& s) { return s.pairing.has_value(); }));

    // The phone now connects with what the pairing gave it.
    Ran hello_run;
    std::thread hello_thread([&] { hello_run = run_shell(phone("hello")); });
    auto request = events_->wait("remote:request");
    if (request) {
      EXPECT_EQ(request->payload["method"], "hello");
      EXPECT_EQ(request->payload["device"]["id"], asked->payload["deviceId"]);
      call_ok("remote_respond",
              ordered_json{{"id", request->payload["id"]}, {"result", {{"v", 1}}}}.dump());
    }
    hello_thread.join();
    EXPECT_EQ(hello_run.status, 0) << hello_run.out;
    EXPECT_NE(hello_run.out.find(R"("ok":true,"result":{"net":)"), std::string::npos)
        << hello_run.out;
  }
}

// A second begin cancels the first; a cancel ends the open one; a cancel with
// nothing open emits nothing.
TEST_F(PairingCommandsTest, BeginAgainAndCancel) {
  ordered_json first = call_ok("remote_pair_begin");
  ordered_json second = call_ok("remote_pair_begin");
  EXPECT_NE(first["display"], second["display"]);
  auto ended = events_->wait("remote:pairing-ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["outcome"], "cancelled");
  {
    auto h = running_host();
    std::lock_guard lock(h->pairing_mu);
    ASSERT_TRUE(h->pairing);
    EXPECT_EQ(h->pairing->number, 2u);
  }
  EXPECT_EQ(call_ok("remote_pair_cancel"), nullptr);
  ASSERT_TRUE(events_->wait("remote:pairing-ended", 1));
  EXPECT_EQ(call_ok("remote_pair_cancel"), nullptr);
  EXPECT_EQ(events_->count("remote:pairing-ended"), 2u);
}

// With the user's own relay server the URI carries that relay and its token.
TEST_F(PairingCommandsTest, TheUsersRelayServerGoesIntoTheUri) {
  const std::string url = "https://127.0.0.1:9/";  // nothing listens there
  const std::string token(64, 'c');
  ASSERT_TRUE(
      formats::save_relay_info(formats::relay_path(remote_dir()), formats::RelayInfo{url, token}));
  ordered_json reply = call_ok("remote_pair_begin");
  EXPECT_EQ(reply["qrOnly"], true);
  std::string code = reply["display"];
  std::erase(code, '-');
  EXPECT_EQ(read_qr(reply),
            "kestrun://pair/" + code + "?relay=https%3A%2F%2F127.0.0.1%3A9%2F&token=" + token);
  EXPECT_FALSE(running_host()->net);
}

// Without a phone the pairing ends when its window does.
TEST_F(PairingCommandsTest, AnUnusedPairingExpires) {
  remote().options->host.timing.pairing_window = std::chrono::milliseconds(300);
  call_ok("remote_pair_begin");
  auto ended = events_->wait("remote:pairing-ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["outcome"], "expired");
}

// With no address for a phone the begin fails, and the pairing that was open
// is cancelled without a new one.
TEST_F(PairingCommandsTest, NoAddressForThePhone) {
  call_ok("remote_pair_begin");
  running_host()->net->lan_relay.reset();  // as if the computer left its network
  auto failed = call("remote_pair_begin");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, remote::kNoAddress);
  auto ended = events_->wait("remote:pairing-ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload["outcome"], "cancelled");
  std::lock_guard lock(running_host()->pairing_mu);
  EXPECT_FALSE(running_host()->pairing.has_value());
}

}  // namespace
