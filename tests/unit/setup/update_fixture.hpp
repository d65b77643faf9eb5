// What the update tests share: minisign keys and signatures made by the
// minisign program at test time, a loopback release server with a manifest
// and packages, a recorder of "update:state" events, a clock the test moves
// and a stand-in for the application's restart and exit.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process/child.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/setup/download.hpp"
#include "src/setup/update.hpp"
#include "unit/support/https_server.hpp"
#include "unit/support/test_env.hpp"

namespace kestrun_test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program to its end; the test fails on a start error or a non-zero
// exit.
inline void run_program(std::vector<std::string> argv) {
  kestrun::ChildCommand cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = kestrun::run_with_timeout(cmd, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->exit_code, 0) << argv.front() << ": " << out->err;
}

// A minisign key pair in a folder of its own, made without a password.
class Signer {
 public:
  Signer() {
    run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s",
                 (dir_ / "key.sec").string()});
  }

  // Base64 of the public-key file, as the updater is configured with.
  std::string pubkey() const { return base64(read_file(dir_ / "key.pub")); }

  // The signature file of `bytes` (minisign's own trusted comment when
  // `trusted_comment` is empty; the legacy algorithm when asked).
  std::string signature_file(const std::string& bytes, const std::string& trusted_comment,
                             bool legacy = false) const {
    const fs::path data = dir_ / "data";
    const fs::path sig = dir_ / "data.minisig";
    write_file(data, bytes);
    std::vector<std::string> argv{"minisign", "-S",          "-s", (dir_ / "key.sec").string(),
                                  "-m",       data.string(), "-x", sig.string()};
    if (!trusted_comment.empty()) argv.insert(argv.end(), {"-t", trusted_comment});
    if (legacy) argv.push_back("-l");
    run_program(argv);
    return read_file(sig);
  }

  // Base64 of the signature file, as a manifest carries it.
  std::string sign(const std::string& bytes, const std::string& trusted_comment,
                   bool legacy = false) const {
    return base64(signature_file(bytes, trusted_comment, legacy));
  }

 private:
  TempDir dir_;
};

// Every event, with the test clock's reading when it was emitted.
class UpdateEventSink final : public kestrun::shell::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::chrono::steady_clock::time_point at;
  };

  explicit UpdateEventSink(std::function<std::chrono::steady_clock::time_point()> clock = nullptr)
      : clock_(std::move(clock)) {}

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), nlohmann::ordered_json::parse(payload_json),
                       clock_ ? clock_() : std::chrono::steady_clock::time_point{}});
  }
  kestrun::Result<void> emit_to(std::string_view, std::string_view event, std::string) override {
    ADD_FAILURE() << "event " << event << " sent to one window only";
    return kestrun::Ok{};
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.payload["phase"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::function<std::chrono::steady_clock::time_point()> clock_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A monotonic clock that moves by `step` at every reading.
class SteppingClock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : state_(std::make_shared<State>()) {
    state_->step = step;
  }
  // The reading the flow takes (advances the clock).
  std::function<std::chrono::steady_clock::time_point()> reader() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      s->now += s->step;
      return s->now;
    };
  }
  // The current reading, unmoved (for the recorder).
  std::function<std::chrono::steady_clock::time_point()> peeker() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      return s->now;
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::chrono::milliseconds step{0};
  };
  std::shared_ptr<State> state_;
};

class FakeAppControl final : public kestrun::setup::AppControl {
 public:
  void restart() override {
    std::lock_guard lock(mu_);
    calls_.push_back("restart");
  }
  void exit(int code) override {
    std::lock_guard lock(mu_);
    calls_.push_back("exit(" + std::to_string(code) + ")");
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A release server on loopback under the name "updates.kestrun.test": the
// test sets what each path answers.
class ReleaseServer {
 public:
  static constexpr const char* kHost = "updates.kestrun.test";

  ReleaseServer() {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.unset(v);
    server_ = std::make_unique<HttpsServer>(dir_ / "ca.pem", std::vector<std::string>{kHost},
                                            [this](const HttpRequest& r) { return route(r); });
    kestrun::setup::DownloadSettings s = kestrun::setup::DownloadSettings::builtin();
    s.ca_file = (dir_ / "ca.pem").string();
    s.resolve = {std::string(kHost) + ":" + std::to_string(server_->port()) + ":127.0.0.1"};
    settings_ = std::make_unique<kestrun::setup::ScopedDownloadSettings>(std::move(s));
  }

  std::string url(const std::string& path) const {
    return "https://" + std::string(kHost) + ":" + std::to_string(server_->port()) + path;
  }

  // What `path` answers from now on; anything unset answers 404.
  void answer(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  void answer(const std::string& path, const std::string& body) {
    answer(path, http_reply(200, body));
  }
  // The body without a Content-Length: it ends when the connection closes.
  void answer_unsized(const std::string& path, const std::string& body) {
    answer(path, HttpReply{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body});
  }

  // A manifest for `version` whose platforms hold the package at `path`.
  nlohmann::json manifest(const std::string& version, const std::string& path,
                          const std::string& signature,
                          const std::string& platform = "linux-x86_64-appimage") const {
    return {{"version", version},
            {"notes", "Novidades"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform, {{"url", url(path)}, {"signature", signature}}}}}};
  }

  kestrun::setup::UpdaterConfig config(const std::string& pubkey) const {
    return {url("/latest.json"), pubkey, ""};
  }

  std::size_t requests() const { return server_->requests().size(); }

 private:
  HttpReply route(const HttpRequest& r) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(r.target);
    return it == replies_.end() ? http_reply(404, "nada") : it->second;
  }

  ScopedEnv env_;
  TempDir dir_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<kestrun::setup::ScopedDownloadSettings> settings_;
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
};

}  // namespace kestrun_test
