// update_download against a loopback release server: progress events,
// signature failures, when a download may start, and the AppImage file
// replaced in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "src/setup/minisign.hpp"
#include "src/setup/update.hpp"
#include "src/setup/update_apply.hpp"
#include "src/setup/update_flow.hpp"
#include "unit/setup/recorded_file_sync.hpp"
#include "unit/setup/update_fixture.hpp"

namespace kestrun::setup {
namespace {

using namespace std::chrono_literals;
using kestrun_test::names_in;
using kestrun_test::read_file;
using kestrun_test::ReleaseServer;
using kestrun_test::Signer;
using kestrun_test::SteppingClock;
using kestrun_test::UpdateEventSink;

constexpr const char* kVersion = "0.27.0";
constexpr const char* kBadSignature =
    "A assinatura do pacote baixado não confere. Nada foi instalado.";
constexpr const char* kNoServer =
    "Não foi possível falar com o servidor de atualizações. Confira a internet e tente de "
    "novo.";
// The literal is split because a hex escape takes every hex digit that follows it: in one piece,
// the E of ELF would be read as part of the escape.
const std::string kOldAppImage =
    "\x7f"
    "ELF a versão que roda";

class UpdateDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appimage_ = dir_ / "Kestrun.AppImage";
    kestrun_test::write_file(appimage_, kOldAppImage);
    fs::permissions(appimage_, fs::perms(0755));
    env_.set("APPIMAGE", appimage_.string()).set("XDG_CACHE_HOME", (dir_ / "cache").string());
    rebuild(Bundle{}, 100ms);
  }

  // Starts a scenario over with a new Updates, while the server, its answers, the key pair and the
  // files on disk stay as they are. Tests that need the old AppImage back must write it
  // themselves.
  void rebuild(InstallMode mode, std::chrono::milliseconds step) {
    clock_ = std::make_unique<SteppingClock>(step);
    // The sink gets the peeker, so stamping an event does not move the clock; only the readings
    // taken through the services' reader do.
    sink_ = std::make_unique<UpdateEventSink>(clock_->peeker());
    UpdateServices services;
    services.updater = server_.config(signer_.pubkey());
    services.clock = clock_->reader();
    updates_ = std::make_unique<Updates>(std::move(mode), "0.26.8", std::move(services));
  }

  // The release `version` with this package and signature, found by a check.
  void offer(const std::string& package, const std::string& signature, bool sized = true) {
    server_.answer("/latest.json", server_.manifest(kVersion, "/pkg", signature).dump());
    if (sized) {
      server_.answer("/pkg", package);
    } else {
      server_.answer_unsized("/pkg", package);
    }
    // A failed ASSERT returns from this helper only, not from the calling test, which would go on
    // and fail in its later expectations.
    ASSERT_EQ(update_check(*updates_, *sink_).phase, UpdatePhase::Available);
    // Drops the events of the check, so that the first event a test sees belongs to the download.
    sink_->clear();
  }

  UpdateState download() { return update_download(*updates_, *sink_); }

  // Progress events: those in phase "downloading" after the first one.
  std::vector<UpdateEventSink::Event> progress() const {
    auto events = sink_->events();
    std::vector<UpdateEventSink::Event> out;
    // Index 0 is the event that announces the start with a count of 0. It is skipped because it is
    // sent whatever the clock says.
    for (std::size_t i = 1; i < events.size(); ++i) {
      if (events[i].payload["phase"] == "downloading") out.push_back(events[i]);
    }
    return out;
  }

  // Members are destroyed in reverse order, so updates_ goes before the server and the folder it
  // works with.
  kestrun_test::TempDir dir_;
  kestrun_test::ScopedEnv env_;
  fs::path appimage_;
  Signer signer_;
  ReleaseServer server_;
  std::unique_ptr<SteppingClock> clock_;
  std::unique_ptr<UpdateEventSink> sink_;
  std::unique_ptr<Updates> updates_;
};

TEST_F(UpdateDownloadTest, ProgressComesAtMostEvery200MillisecondsWithRunningTotals) {
  const std::string package = kestrun_test::varied_bytes(3 << 20);
  offer(package, signer_.sign(package, std::string("version:") + kVersion));
  UpdateState s = download();
  ASSERT_EQ(s.phase, UpdatePhase::Ready) << s.error.value_or("");

  auto events = sink_->events();
  ASSERT_GE(events.size(), 4u);
  // The payload is ordered JSON, so comparing the dump also fixes the order of the keys. The first
  // event carries no total, since no reply has arrived yet.
  EXPECT_EQ(events.front().payload.dump(),
            R"({"phase":"downloading","current":"0.26.8","installable":true,"version":"0.27.0",)"
            R"("notes":"Novidades","date":"2026-12-01T10:00:00Z","downloaded":0,"checkedAt":)" +
                std::to_string(*s.checked_at) + "}");
  auto steps = progress();
  ASSERT_GE(steps.size(), 3u);
  // The first gap is measured from the start event, so the first progress report has to wait its
  // 200 ms too.
  auto last_at = events.front().at;
  std::uint64_t last_count = 0;
  for (const auto& e : steps) {
    // With 100 ms per reading, two readings after a report make exactly 200 ms, which is enough:
    // the limit is inclusive.
    EXPECT_GE(e.at - last_at, 200ms);
    auto count = e.payload["downloaded"].get<std::uint64_t>();
    // Strict growth, starting above 0, means that no report repeats a count.
    EXPECT_GT(count, last_count);
    EXPECT_EQ(e.payload["total"], package.size());
    last_at = e.at;
    last_count = count;
  }
  EXPECT_EQ(events.back().payload, s.to_json());
  // The ready state drops downloaded and total but keeps the version, the notes and the date of
  // the release.
  EXPECT_EQ(s.to_json().dump(),
            R"({"phase":"ready","current":"0.26.8","installable":true,"version":"0.27.0",)"
            R"("notes":"Novidades","date":"2026-12-01T10:00:00Z","checkedAt":)" +
                std::to_string(*s.checked_at) + "}");
  EXPECT_TRUE(updates_->ready);
  EXPECT_TRUE(updates_->pending);

  // A clock that passes 200 ms at every piece reports every piece: the last
  // report holds the whole package, not the last piece.
  rebuild(Bundle{}, 200ms);
  offer(package, signer_.sign(package, std::string("version:") + kVersion));
  ASSERT_EQ(download().phase, UpdatePhase::Ready);
  steps = progress();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().payload["downloaded"], package.size());

  // A clock that stands still reports nothing between start and end.
  rebuild(Bundle{}, 0ms);
  offer(package, signer_.sign(package, std::string("version:") + kVersion));
  ASSERT_EQ(download().phase, UpdatePhase::Ready);
  EXPECT_EQ(sink_->phases(), (std::vector<std::string>{"downloading", "ready"}));
}

TEST_F(UpdateDownloadTest, WithoutAContentLengthProgressHasNoTotal) {
  const std::string package = kestrun_test::varied_bytes(1 << 20);
  offer(package, signer_.sign(package, std::string("version:") + kVersion), false);
  ASSERT_EQ(download().phase, UpdatePhase::Ready);
  auto steps = progress();
  ASSERT_GE(steps.size(), 2u);
  for (const auto& e : steps) EXPECT_FALSE(e.payload.contains("total")) << e.payload.dump();
  // With no total to compare against, growth from the first report to the last shows that the
  // counts are running ones.
  EXPECT_GT(steps.back().payload["downloaded"].get<std::uint64_t>(),
            steps.front().payload["downloaded"].get<std::uint64_t>());
  // The body ends when the connection closes, and the whole package must still reach the file.
  EXPECT_TRUE(read_file(appimage_) == package);
}

TEST_F(UpdateDownloadTest, TheAppImageIsReplacedWithTheVerifiedPackage) {
  const std::string package = std::string(
                                  "\x7f"
                                  "ELF",
                                  4) +
                              kestrun_test::varied_bytes(70000);
  // Both signature forms that minisign can write are accepted, the legacy one included.
  for (bool legacy : {false, true}) {
    kestrun_test::write_file(appimage_, kOldAppImage);
    // The old file starts at 0600 and the new one must end at 0755, so the mode is set by the
    // replacement and not copied from the old file.
    fs::permissions(appimage_, fs::perms(0600));
    rebuild(Bundle{}, 100ms);
    offer(package, signer_.sign(package, std::string("version:") + kVersion, legacy));
    ASSERT_EQ(download().phase, UpdatePhase::Ready) << updates_->state.error.value_or("");
    EXPECT_TRUE(read_file(appimage_) == package);
    struct stat st {};
    // lstat does not follow links, so a symbolic link left under the AppImage's name would fail
    // the regular-file check.
    ASSERT_EQ(::lstat(appimage_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must all be clear.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing else is left beside it, and nothing in the download folder.
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kestrun.AppImage"}));
  }
}

TEST_F(UpdateDownloadTest, APackageThatDoesNotVerifyChangesNoFile) {
  const std::string package = kestrun_test::varied_bytes(200000);
  const std::string good = signer_.sign(package, std::string("version:") + kVersion);
  std::string flipped = package;
  // XOR with 0x20 changes one bit and leaves the length alone, so a size check could not tell the
  // two packages apart.
  flipped[123456] ^= 0x20;
  std::string edited = signer_.signature_file(package, std::string("version:") + kVersion);
  // The leading newline keeps the search from matching inside "untrusted comment: " on the first
  // line. The pattern is 18 characters long, so the x lands on the first character of the text and
  // version:0.27.0 becomes xversion:0.27.0 after signing.
  edited.replace(edited.find("\ntrusted comment: ") + 18, 0, "x");
  Signer other;

  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string want;
  };
  // The rows about versions are signed with the right key over the right bytes, so only their
  // trusted comment is at fault: it has to name the offered version and no other. A signature that
  // is not base64 gets a message of its own; the other rows share one.
  const Case cases[] = {
      {"another key", package, other.sign(package, std::string("version:") + kVersion),
       kBadSignature},
      {"a flipped byte", flipped, good, kBadSignature},
      {"an edited trusted comment", package, kestrun_test::base64(edited), kBadSignature},
      {"another version", package, signer_.sign(package, "version:0.27.1"), kBadSignature},
      {"a second, other version", package,
       signer_.sign(package, std::string("version:") + kVersion + "\tversion:0.26.0"),
       kBadSignature},
      {"no version named", package, signer_.sign(package, ""), kBadSignature},
      {"a version only in the file name", package, signer_.sign(package, "file:app-0.27.0"),
       kBadSignature},
      {"not base64", package, "não é base64!",
       "Não foi possível atualizar: a assinatura não está em base64"},
      {"a truncated minisign file", package,
       kestrun_test::base64(signer_.signature_file(package, "version:0.27.0").substr(0, 60)),
       kBadSignature},
  };
  for (const auto& c : cases) {
    kestrun_test::write_file(appimage_, kOldAppImage);
    rebuild(Bundle{}, 100ms);
    offer(c.served, c.signature);
    // Listed after the check, so the comparison below covers only what the download leaves behind.
    auto before = names_in(dir_.path());
    UpdateState s = download();
    EXPECT_EQ(s.phase, UpdatePhase::Error) << c.name;
    EXPECT_EQ(s.error, c.want) << c.name;
    // Neither progress count may outlive the failure.
    EXPECT_FALSE(s.downloaded || s.total) << c.name;
    EXPECT_EQ(sink_->events().back().payload, s.to_json()) << c.name;
    EXPECT_TRUE(read_file(appimage_) == kOldAppImage) << c.name;
    EXPECT_EQ(names_in(dir_.path()), before) << c.name;
    EXPECT_FALSE(updates_->ready) << c.name;
  }
}

TEST_F(UpdateDownloadTest, APackageAnsweredWithAnErrorStatusIsANetworkFailure) {
  const std::string package = kestrun_test::varied_bytes(1000);
  offer(package, signer_.sign(package, std::string("version:") + kVersion));
  // The answer changes only after the check has succeeded, and the signature is good, so the
  // status alone causes the failure.
  server_.answer("/pkg", kestrun_test::http_reply(503, "depois"));
  UpdateState s = download();
  EXPECT_EQ(s.error,
            "Não foi possível falar com o servidor de atualizações. Confira a internet "
            "e tente de novo.");
  EXPECT_EQ(sink_->phases(), (std::vector<std::string>{"downloading", "error"}));
  EXPECT_TRUE(read_file(appimage_) == kOldAppImage);
}

// The connection ends after half of the announced length: the user gets the
// network message, not the signature's, and the AppImage stays as it was.
TEST_F(UpdateDownloadTest, ADownloadCutAtHalfItsLengthIsANetworkFailure) {
  const std::string package = kestrun_test::varied_bytes(400000);
  offer(package, signer_.sign(package, std::string("version:") + kVersion));
  kestrun_test::HttpReply cut = kestrun_test::http_reply(200, package);
  // raw holds the head followed by the body, so cutting 200000 bytes from its end removes half of
  // the body and leaves the head whole.
  cut.raw.resize(cut.raw.size() - package.size() / 2);
  server_.answer("/pkg", cut);
  const auto before = names_in(dir_.path());

  UpdateState s = download();
  EXPECT_EQ(s.phase, UpdatePhase::Error);
  EXPECT_EQ(s.error, kNoServer);
  EXPECT_EQ(sink_->events().back().payload, s.to_json());
  EXPECT_TRUE(read_file(appimage_) == kOldAppImage);
  EXPECT_EQ(names_in(dir_.path()), before);
  EXPECT_FALSE(updates_->ready);

  // The state holds only the text shown to the user, so a second Updater repeats the download
  // directly to expose the error kind and its detail. The failed attempt left the release in
  // pending, which is what makes the repeat possible.
  Updater updater(server_.config(signer_.pubkey()), "0.26.8");
  auto got = updater.download(*updates_->pending, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, UpdaterErrorKind::Network);
  EXPECT_TRUE(got.error().text.starts_with("download interrompido: ")) << got.error().text;
}

// The new AppImage reaches the disk before it takes the old one's name, and
// the folder after it; a sync that fails keeps the old file and renames
// nothing.
TEST_F(UpdateDownloadTest, TheNewAppImageIsOnDiskBeforeItReplacesTheOldOne) {
  kestrun_test::RecordedFileSync recording;
  const auto inode = kestrun_test::RecordedFileSync::inode;
  std::vector<std::string>& calls = recording.calls;
  const std::string package = kestrun_test::varied_bytes(70000);
  const std::string signature = signer_.sign(package, std::string("version:") + kVersion);

  offer(package, signature);
  ASSERT_EQ(download().phase, UpdatePhase::Ready) << updates_->state.error.value_or("");
  struct stat placed {};
  struct stat folder {};
  // A rename keeps the inode, so the number read here after the move also identifies the new file
  // as it was when it was synced under its earlier name.
  ASSERT_EQ(::stat(appimage_.c_str(), &placed), 0);
  ASSERT_EQ(::stat(dir_.path().c_str(), &folder), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"sync " + inode(placed),
                                             "rename " + inode(placed) + " to Kestrun.AppImage",
                                             "sync " + inode(folder)}));

  calls.clear();
  recording.sync_error = EIO;
  // The first half of the test replaced the AppImage, so the old content is put back before the
  // failing run.
  kestrun_test::write_file(appimage_, kOldAppImage);
  rebuild(Bundle{}, 100ms);
  offer(package, signature);
  UpdateState s = download();
  EXPECT_EQ(s.phase, UpdatePhase::Error);
  EXPECT_TRUE(s.error.value_or("").starts_with("Não foi possível atualizar: falha ao gravar "))
      << s.error.value_or("");
  // The failed sync is the only call: neither the rename nor the sync of the folder follows it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("sync ")) << calls[0];
  EXPECT_TRUE(read_file(appimage_) == kOldAppImage);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"Kestrun.AppImage"}));
}

// A copy whose folder cannot take a new file fetches nothing: the check is
// the replacement's own (a file created and removed beside it).
TEST_F(UpdateDownloadTest, AFolderThatCannotTakeTheNewFileStopsTheDownloadBeforeAnyRequest) {
  const std::string package = kestrun_test::varied_bytes(1000);
  const std::string signature = signer_.sign(package, std::string("version:") + kVersion);
  struct Case {
    const char* name;
    InstallMode mode;
    std::string appimage;
  };
  // This folder is never created. In the second case APPIMAGE still names a good file, so only the
  // installation folder can cause the error.
  const fs::path gone = dir_ / "gone";
  const Case cases[] = {
      {"an AppImage in a folder that is gone", Bundle{}, (gone / "Kestrun.AppImage").string()},
      {"an installation folder that is gone", Extracted{gone.string(), appimage_.string()},
       appimage_.string()},
  };
  for (const auto& c : cases) {
    env_.set("APPIMAGE", c.appimage);
    rebuild(c.mode, 100ms);
    offer(package, signature);
    // Counted after the check, whose own request for the manifest must not be mistaken for a
    // download.
    const std::size_t requests = server_.requests();
    UpdateState s = download();
    EXPECT_EQ(s.phase, UpdatePhase::Error) << c.name;
    EXPECT_EQ(s.error, kUnwritableFolder) << c.name;
    EXPECT_EQ(server_.requests(), requests) << c.name;
    // The downloading phase is announced before the folder is tried, so the interface sees that
    // event and then the error.
    EXPECT_EQ(sink_->phases(), (std::vector<std::string>{"downloading", "error"})) << c.name;
    EXPECT_TRUE(read_file(appimage_) == kOldAppImage) << c.name;
    EXPECT_FALSE(updates_->ready) << c.name;
  }
}

TEST_F(UpdateDownloadTest, StartsOnlyFromAvailableOnAnInstallableCopy) {
  const std::string package = kestrun_test::varied_bytes(1000);
  const std::string signature = signer_.sign(package, std::string("version:") + kVersion);
  struct Case {
    const char* name;
    InstallMode mode;
    UpdatePhase phase;
    bool pending;
  };
  // Each row breaks one condition: the first five hold a release in the wrong phase, the sixth has
  // the right phase without a release, and the last has both on a copy that cannot install.
  const Case cases[] = {
      {"idle", Bundle{}, UpdatePhase::Idle, true},
      {"error", Bundle{}, UpdatePhase::Error, true},
      {"ready", Bundle{}, UpdatePhase::Ready, true},
      {"checking", Bundle{}, UpdatePhase::Checking, true},
      {"downloading", Bundle{}, UpdatePhase::Downloading, true},
      {"no release held", Bundle{}, UpdatePhase::Available, false},
      {"not installable", Unsupported{"não"}, UpdatePhase::Available, true},
  };
  for (const auto& c : cases) {
    rebuild(c.mode, 100ms);
    // The check must end in Available for the unsupported copy as well: being unable to install
    // does not hide a new release.
    offer(package, signature);
    std::size_t requests = server_.requests();
    {
      std::lock_guard lock(updates_->mu);
      // The phase is forced after a real check, so the rest of the state is what a found release
      // leaves.
      updates_->state.phase = c.phase;
      if (!c.pending) updates_->pending.reset();
    }
    auto before = updates_->state.to_json();
    UpdateState s = download();
    // A refused call returns the state as it stood and is not an error: the phase, the message and
    // the release details stay the same.
    EXPECT_EQ(s.to_json(), before) << c.name;
    EXPECT_TRUE(sink_->events().empty()) << c.name;
    EXPECT_EQ(server_.requests(), requests) << c.name;
    EXPECT_TRUE(read_file(appimage_) == kOldAppImage) << c.name;
  }
}

}  // namespace
}  // namespace kestrun::setup
