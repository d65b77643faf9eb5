// Shared by the tests that drive remote control through the commands: a
// private home folder in mode "lan", the remote state behind a dispatcher
// with every command, and a sink that records the events sent to the window.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "peer/formats/settings.hpp"
#include "shell/bridge/state_registry.hpp"
#include "src/commands/context.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/remote/lifecycle.hpp"
#include "tests/unit/commands/harness.hpp"
#include "tests/unit/support/recorded_events.hpp"
#include "tests/unit/support/test_env.hpp"
#include "unit/host/host_fixture.hpp"

namespace kestrun_test::remote_home {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace formats = kestrun::formats;
namespace host = kestrun::host;
namespace remote = kestrun::remote;

// The relay server's second listener goes on 127.0.0.2, standing in for the
// computer's local-network address. A derived SetUp adjusts the options after
// this one.
class RemoteHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("KESTRUN_CONFIG_DIR", home_.path().string());
    env_.unset("COMPUTERNAME");
    fs::create_directories(remote_dir());
    ASSERT_TRUE(formats::write_mode_file(formats::mode_path(remote_dir()), 0, formats::Mode::Lan));
    std::ofstream(home_.path() / "hostname") << "mesa\n";
    states_ = std::make_shared<kestrun::shell::StateRegistry>();
    kestrun::commands::register_managed_states(*states_);
    auto& options = *remote().options;
    options.hostname_file = home_.path() / "hostname";
    options.find_lan_ip = [](std::uint16_t port) {
      return std::optional(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), port));
    };
    options.host.timing = host_fixture::fast_timing();
    dispatcher_ = kestrun::commands::Dispatcher::with_all_commands(
        kestrun::commands::make_context(states_, events_));
  }
  void TearDown() override {
    // The host and its loop end before the state goes.
    (void)invoke_json(*dispatcher_, "remote_enable", R"({"enabled":false})");
  }

  fs::path remote_dir() const { return home_.path() / "remote"; }
  remote::Remote& remote() { return states_->state<remote::Remote>(); }
  std::shared_ptr<host::Host> running_host() {
    return remote().host ? remote().host->host : nullptr;
  }
  Answer call(const std::string& name, const std::string& args = "{}") {
    return invoke_json(*dispatcher_, name, args);
  }
  nlohmann::ordered_json call_ok(const std::string& name, const std::string& args = "{}") {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.text;
    return a.ok ? nlohmann::ordered_json::parse(a.text) : nlohmann::ordered_json();
  }

  TempDir home_;
  ScopedEnv env_;
  std::shared_ptr<RecordedEvents> events_ = std::make_shared<RecordedEvents>();
  std::shared_ptr<kestrun::shell::StateRegistry> states_;
  std::shared_ptr<kestrun::commands::Dispatcher> dispatcher_;
};

}  // namespace kestrun_test::remote_home
