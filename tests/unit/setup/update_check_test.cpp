// The update state's JSON form and the release check against a loopback
// release server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/setup/update.hpp"
#include "src/setup/update_flow.hpp"
#include "unit/setup/update_fixture.hpp"

namespace kestrun::setup {
namespace {

using kestrun_test::http_reply;
using kestrun_test::HttpReply;
using kestrun_test::ReleaseServer;
using kestrun_test::UpdateEventSink;
using nlohmann::json;

// Expected for an unreachable server and equally for a bad status or an unusable manifest, as the
// failure table below shows.
constexpr const char* kNetwork =
    "Não foi possível falar com o servidor de atualizações. Confira a internet e tente de novo.";
constexpr const char* kNoPackage = "Ainda não há pacote desta versão para este sistema.";

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  return keys;
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(UpdateStateJson, KeepsTheKeyOrderAndLeavesOutWhatIsAbsent) {
  Updates fresh(Bundle{}, "0.26.8");
  EXPECT_EQ(update_state(fresh).to_json().dump(),
            R"({"phase":"idle","current":"0.26.8","installable":true})");

  // `installable` and `reason` follow from the install mode here; no check has run yet.
  Updates unsupported(Unsupported{"porque não"}, "0.26.8");
  EXPECT_EQ(update_state(unsupported).to_json().dump(),
            R"({"phase":"idle","current":"0.26.8","installable":false,"reason":"porque não"})");

  UpdateState full;
  full.phase = UpdatePhase::Downloading;
  full.current = "0.26.8";
  full.reason = "r";
  full.version = "0.27.0";
  full.notes = " n ";
  full.date = "d";
  // Zero must still be written: a member is left out when it is absent, not when it is 0.
  full.downloaded = 0;
  // The largest 64-bit unsigned value, 2^64 - 1. A detour through double would round it, and the
  // digits expected below would differ.
  full.total = 18446744073709551615ull;
  full.error = "e";
  full.checked_at = 1765000000123ull;
  auto j = full.to_json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"phase", "current", "installable", "reason",
                                                  "version", "notes", "date", "downloaded", "total",
                                                  "error", "checkedAt"}));
  EXPECT_EQ(j.dump(),
            R"({"phase":"downloading","current":"0.26.8","installable":false,"reason":"r",)"
            R"("version":"0.27.0","notes":" n ","date":"d","downloaded":0,)"
            R"("total":18446744073709551615,"error":"e","checkedAt":1765000000123})");

  // The words stand in the order of the enumerator values 0 to 5, so inserting a phase in the
  // middle breaks this loop.
  const char* words[] = {"idle", "checking", "available", "downloading", "ready", "error"};
  for (int p = 0; p < 6; ++p) EXPECT_EQ(phase_word(static_cast<UpdatePhase>(p)), words[p]);
}

// Runs checks against a loopback release server and keeps the `Updates` object across them, so a
// test can see what one check leaves for the next.
class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdateCheckTest() {
    UpdateServices services;
    services.updater = server_.config("not used by the check");
    updates_ = std::make_unique<Updates>(Bundle{}, "0.26.8", std::move(services));
  }

  // Serves this manifest and runs a check.
  UpdateState check_with(const json& manifest) {
    server_.answer("/latest.json", manifest.dump());
    return check();
  }
  UpdateState check() {
    // Cleared first so that the recorded events belong to this check alone.
    sink_.clear();
    return update_check(*updates_, sink_);
  }
  // The default platform key is the exact one for this system; passing another key exercises the
  // fallback or a missing entry.
  json release(const std::string& version,
               const std::string& platform = "linux-x86_64-appimage") const {
    return server_.manifest(version, "/pkg", "c2ln", platform);
  }

  ReleaseServer server_;
  UpdateEventSink sink_;
  std::unique_ptr<Updates> updates_;
};

TEST_F(UpdateCheckTest, ANewerReleaseBecomesAvailable) {
  json m = release("0.27.0");
  m["notes"] = "\n  Correções\t\n";
  // Read before the check to bound `checked_at` from below; a second reading bounds it from above.
  auto before = wall_ms();
  UpdateState s = check_with(m);
  EXPECT_EQ(s.phase, UpdatePhase::Available);
  EXPECT_EQ(s.version, "0.27.0");
  EXPECT_EQ(s.notes, "\n  Correções\t\n");  // kept untrimmed
  EXPECT_EQ(s.date, "2026-12-01T10:00:00Z");
  ASSERT_TRUE(s.checked_at);
  EXPECT_GE(*s.checked_at, before);
  EXPECT_LE(*s.checked_at, wall_ms());
  EXPECT_FALSE(s.error);
  EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"checking", "available"}));
  // The last event carries the same state as the return value, so a listener and the caller agree.
  EXPECT_EQ(sink_.events().back().payload, s.to_json());
  // The release that was found is kept beside the state, together with the version now running.
  ASSERT_TRUE(updates_->pending);
  EXPECT_EQ(updates_->pending->url, server_.url("/pkg"));
  EXPECT_EQ(updates_->pending->current_version, "0.26.8");
}

TEST_F(UpdateCheckTest, NotesAndDateOnlyWhenTheyCarrySomething) {
  struct Case {
    const char* name;
    json notes;     // null: left out of the manifest
    json pub_date;  // null: left out
    std::optional<std::string> want_notes, want_date;
  };
  // The blank case includes U+3000, a wide space outside ASCII, so testing for ASCII blanks would
  // not be enough. A value of the wrong type is dropped without failing the check, and the date is
  // not validated: `x` is accepted.
  const Case cases[] = {
      {"blank notes", " \n\t\u3000 ", "2026-12-01", std::nullopt, "2026-12-01"},
      {"empty notes", "", "x", std::nullopt, "x"},
      {"notes not a string", 5, "x", std::nullopt, "x"},
      {"date a number", "a", 20261201, "a", std::nullopt},
      {"date an object", "a", json::object(), "a", std::nullopt},
      {"neither given", nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    json m = release("0.27.0");
    m.erase("notes");
    m.erase("pub_date");
    if (!c.notes.is_null()) m["notes"] = c.notes;
    if (!c.pub_date.is_null()) m["pub_date"] = c.pub_date;
    UpdateState s = check_with(m);
    EXPECT_EQ(s.phase, UpdatePhase::Available) << c.name;
    EXPECT_EQ(s.notes, c.want_notes) << c.name;
    EXPECT_EQ(s.date, c.want_date) << c.name;
    auto keys = keys_of(s.to_json());
    // The JSON form drops the key altogether instead of writing null.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "notes"), c.want_notes ? 1 : 0) << c.name;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "date"), c.want_date ? 1 : 0) << c.name;
  }
}

TEST_F(UpdateCheckTest, NoNewerReleaseClearsTheEarlierFind) {
  ASSERT_EQ(check_with(release("0.27.0")).phase, UpdatePhase::Available);
  std::uint64_t first = *updates_->state.checked_at;
  // None of these is newer than 0.26.8: they are equal, older, a pre-release, which ranks below
  // its release, or different in build metadata, which semantic versioning ignores when comparing.
  for (const char* version : {"0.26.8", "0.26.7", "0.26.8-rc.1", "0.26.8+other"}) {
    UpdateState s = check_with(release(version));
    EXPECT_EQ(s.phase, UpdatePhase::Idle) << version;
    EXPECT_FALSE(s.version || s.notes || s.date || s.error) << version;
    ASSERT_TRUE(s.checked_at);
    EXPECT_GE(*s.checked_at, first);
    EXPECT_FALSE(updates_->pending) << version;
    EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"checking", "idle"})) << version;
  }
  // An older release without our platform is simply not newer.
  UpdateState s = check_with(release("0.1.0", "windows-x86_64"));
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
}

TEST_F(UpdateCheckTest, AFailedCheckKeepsTheEarlierValues) {
  ASSERT_EQ(check_with(release("0.27.0")).phase, UpdatePhase::Available);
  const UpdateState earlier = updates_->state;
  const std::uint16_t dead = kestrun_test::dead_loopback_port();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // Returns a closure that installs the reply later, when its case runs; the reply is captured by
  // value because the argument is gone by then.
  auto serve = [this](HttpReply r) { return [this, r] { server_.answer("/latest.json", r); }; };
  // A manifest that cannot be fetched or read gives the network text, while a readable newer one
  // without an entry for this system gives the package text. A refused redirect names the address
  // instead.
  const Case cases[] = {
      {"status 500", serve(http_reply(500, "falhou")), kNetwork},
      {"status 404", serve(http_reply(404)), kNetwork},
      {"not JSON", serve(http_reply(200, "<html>")), kNetwork},
      {"no version", serve(http_reply(200, R"({"platforms": {}})")), kNetwork},
      {"a version that is not semantic", serve(http_reply(200, release("v0.27").dump())), kNetwork},
      {"no platforms", serve(http_reply(200, R"({"version": "0.27.0"})")), kNetwork},
      {"an entry without a signature",
       serve(http_reply(200,
                        R"({"version": "0.27.0", "platforms": {"linux-x86_64": {"url": "u"}}})")),
       kNetwork},
      {"no entry for this system",
       serve(http_reply(200, release("0.28.0", "darwin-aarch64").dump())), kNoPackage},
      {"a redirect to plain http",
       serve(http_reply(302, "", {"Location: http://" + std::string(ReleaseServer::kHost) + "/x"})),
       "Não foi possível atualizar: redirecionamento para um endereço não aceito: http://" +
           std::string(ReleaseServer::kHost) + "/x"},
      {"a dead port",
       [this, dead] {
         // The endpoint is handed over when `Updates` is built, so a new object takes over the
         // earlier state and find. This row stays last, because the object it installs no longer
         // asks `server_`.
         UpdateServices services;
         services.updater.endpoint =
             "https://" + std::string(ReleaseServer::kHost) + ":" + std::to_string(dead) + "/l";
         // Same state, another endpoint.
         auto next = std::make_unique<Updates>(Bundle{}, "0.26.8", std::move(services));
         next->state = updates_->state;
         next->pending = updates_->pending;
         updates_ = std::move(next);
       },
       kNetwork},
  };
  // The rows run in turn on carried-over state, so the values found at the start must outlast the
  // whole series of failures, not just one.
  for (const auto& c : cases) {
    c.arrange();
    UpdateState s = check();
    EXPECT_EQ(s.phase, UpdatePhase::Error) << c.name;
    EXPECT_EQ(s.error, c.want) << c.name;
    EXPECT_EQ(s.version, earlier.version) << c.name;
    EXPECT_EQ(s.notes, earlier.notes) << c.name;
    EXPECT_EQ(s.date, earlier.date) << c.name;
    // The time of the last successful check stays; a failure does not move it.
    EXPECT_EQ(s.checked_at, earlier.checked_at) << c.name;
    EXPECT_TRUE(updates_->pending) << c.name;
    EXPECT_EQ(sink_.phases(), (std::vector<std::string>{"checking", "error"})) << c.name;
    // The next check starts by clearing the error.
    EXPECT_FALSE(sink_.events().front().payload.contains("error")) << c.name;
  }
}

TEST_F(UpdateCheckTest, OnlyHttpsEndpointsAreAsked) {
  UpdateServices services;
  services.updater.endpoint = "http://" + std::string(ReleaseServer::kHost) + "/latest.json";
  Updates updates(Bundle{}, "0.26.8", std::move(services));
  UpdateState s = update_check(updates, sink_);
  EXPECT_EQ(s.error, "Não foi possível atualizar: download recusado: só HTTPS (http://" +
                         std::string(ReleaseServer::kHost) + "/latest.json)");
  // The address is refused for its scheme, and no request reaches the server.
  EXPECT_EQ(server_.requests(), 0u);
}

TEST_F(UpdateCheckTest, TheExactPlatformKeyWinsOverTheFallback) {
  // The first manifest has just the shorter key, which is accepted as a fallback and recorded in
  // `pending->platform`.
  json m = release("0.27.0", "linux-x86_64");
  ASSERT_EQ(check_with(m).phase, UpdatePhase::Available);
  EXPECT_EQ(updates_->pending->platform, "linux-x86_64");
  // Both keys are present now, and the more specific one must win, with its own url.
  m["platforms"]["linux-x86_64-appimage"] = {{"url", server_.url("/exact")}, {"signature", "eA=="}};
  ASSERT_EQ(check_with(m).phase, UpdatePhase::Available);
  EXPECT_EQ(updates_->pending->platform, "linux-x86_64-appimage");
  EXPECT_EQ(updates_->pending->url, server_.url("/exact"));
}

TEST_F(UpdateCheckTest, ABusyOrReadyFlowIsLeftAlone) {
  server_.answer("/latest.json", release("0.27.0").dump());
  for (UpdatePhase busy : {UpdatePhase::Checking, UpdatePhase::Downloading, UpdatePhase::Ready}) {
    {
      // The inner block ends the lock before `check` runs, so the call does not start with `mu`
      // held by this same thread.
      std::lock_guard lock(updates_->mu);
      updates_->state.phase = busy;
      // An arbitrary mark: if the call reset the progress, the comparisons below would differ.
      updates_->state.downloaded = 7;
    }
    auto before = updates_->state.to_json();
    std::size_t requests = server_.requests();
    UpdateState s = check();
    // The caller gets the current state back as it is, with no event and no request to the server.
    EXPECT_EQ(s.to_json(), before);
    EXPECT_EQ(updates_->state.to_json(), before);
    EXPECT_TRUE(sink_.events().empty());
    EXPECT_EQ(server_.requests(), requests);
  }
}

}  // namespace
}  // namespace kestrun::setup
