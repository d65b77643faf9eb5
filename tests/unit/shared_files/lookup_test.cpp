// Finding a content file by id: the checks on the id, the entry, the folders
// and the file, and the answer a phone's file request gets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/system/os_error.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "tests/unit/core/log/log_test_util.hpp"
#include "tests/unit/shared_files/store_fixture.hpp"
#include "tests/unit/support/without_file_override.hpp"

using namespace kestrun::shared_files;
using namespace shared_files_test;
using nlohmann::ordered_json;

namespace {

// A store with one good entry is damaged in one way at a time, and lookup must refuse each with
// the right kind and message. What the store does not hold, or holds in a wrong form, is
// not_found; a folder the system will not let it search is io. lookup_open adds an open file to
// the same answer, and answer_file_request turns it into a served or refused reply and logs the
// refusal. The accent makes this text 23 bytes for 22 characters, so sizes compared with it are in
// bytes.
const std::string kContent = "conteúdo compartilhado";

}  // namespace

TEST(SharedLookup, FindsAndOpensTheContentFile) {
  Store s;
  const std::string id = id_of(1);
  std::string sha = s.add(id, kContent, "nota.txt", 10);
  auto found = lookup(s.root(), id);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->path, s.blob(sha, "nota.txt"));
  EXPECT_EQ(found->sha256, sha);
  EXPECT_EQ(found->name, "nota.txt");
  EXPECT_EQ(found->size, kContent.size());

  auto opened = lookup_open(s.root(), id);
  ASSERT_TRUE(opened);
  std::string got(kContent.size(), '\0');
  // Reads from offset 0 whatever the file position is, and the full length must come back in one
  // call.
  EXPECT_EQ(::pread(opened->file.get(), got.data(), got.size(), 0), ssize_t(kContent.size()));
  EXPECT_EQ(got, kContent);
}

TEST(SharedLookup, EveryReasonAFileIsNotAvailable) {
  const std::string id = id_of(1);
  struct Case {
    const char* what;
    std::string asked;
    // Builds the store; the content file of `id` is in place beforehand.
    std::function<void(Store&, const std::string& sha)> change;
    // An id of the wrong form gets kMsgInvalidId; everything else that can go wrong here reads as
    // kMsgGone.
    std::string_view message;
  };
  const std::string lower = [&] {
    std::string l = id;
    for (auto& c : l) c = static_cast<char>(std::tolower(c));
    return l;
  }();
  // Rewrites the index with the true digest and size, so the field in extra is the one thing
  // wrong. The inner function runs after this one has returned and therefore holds copies of id
  // and extra.
  auto rewrite = [id](const ordered_json& extra) {
    return [id, extra](Store& s, const std::string& sha) {
      s.write_index(entry_line(id, sha, "nota.txt", kContent.size(), 10, extra));
    };
  };
  auto nothing = [](Store&, const std::string&) {};
  const Case cases[] = {
      {"lower case id", lower, nothing, kMsgInvalidId},
      {"25 characters", id.substr(1), nothing, kMsgInvalidId},
      {"letter U", id.substr(0, 25) + "U", nothing, kMsgInvalidId},
      {"absent id", id_of(2), nothing, kMsgGone},
      {"removed id", id, [id](Store& s, const std::string&) { s.append(removal_line(id, 1)); },
       kMsgGone},
      {"no index", id, [](Store& s, const std::string&) { fs::remove(s.index()); }, kMsgGone},
      {"name ..", id, rewrite({{"name", ".."}}), kMsgGone},
      {"name with a slash", id, rewrite({{"name", "a/nota.txt"}}), kMsgGone},
      {"name of 256 bytes", id, rewrite({{"name", std::string(256, 'a')}}), kMsgGone},
      {"upper-case digest", id,
       [id](Store& s, const std::string& sha) {
         // The content stays under the lower-case digest; only the index line changes.
         std::string up = sha;
         for (auto& c : up) c = static_cast<char>(std::toupper(c));
         s.write_index(entry_line(id, up, "nota.txt", kContent.size(), 10));
       },
       kMsgGone},
      {"content replaced by a link to a file of the same size", id,
       [](Store& s, const std::string& sha) {
         // Same size as the real content, so the size check cannot be what refuses it: the link
         // itself must be.
         kestrun_test::write_file(s.config() / "other", std::string(kContent.size(), 'x'));
         fs::remove(s.blob(sha, "nota.txt"));
         fs::create_symlink(s.config() / "other", s.blob(sha, "nota.txt"));
       },
       kMsgGone},
      {"content one byte longer", id,
       [](Store& s, const std::string& sha) {
         // The index says 23 bytes and the file now has 24.
         kestrun_test::write_file(s.blob(sha, "nota.txt"), kContent + "!");
       },
       kMsgGone},
      {"content missing", id,
       [](Store& s, const std::string& sha) { fs::remove(s.blob(sha, "nota.txt")); }, kMsgGone},
      {"content is a folder", id,
       [](Store& s, const std::string& sha) {
         fs::remove(s.blob(sha, "nota.txt"));
         fs::create_directory(s.blob(sha, "nota.txt"));
       },
       kMsgGone},
      {"content is a named pipe", id,
       [](Store& s, const std::string& sha) {
         fs::remove(s.blob(sha, "nota.txt"));
         // Opening a pipe for reading can wait for a writer, so a lookup that opened it in the
         // ordinary way would hang this test. A failed assertion here leaves just this function,
         // not the test.
         ASSERT_EQ(::mkfifo(s.blob(sha, "nota.txt").c_str(), 0600), 0);
       },
       kMsgGone},
      {"digest folder is a link", id,
       [](Store& s, const std::string& sha) {
         // The right file can still be reached through the link, so a check of the file alone
         // would accept it. The folders on the way must be real ones too.
         fs::rename(s.root() / "blobs" / sha, s.config() / "moved");
         fs::create_directory_symlink(s.config() / "moved", s.root() / "blobs" / sha);
       },
       kMsgGone},
      {"blobs is a link", id,
       [](Store& s, const std::string&) {
         fs::rename(s.root() / "blobs", s.config() / "moved");
         fs::create_directory_symlink(s.config() / "moved", s.root() / "blobs");
       },
       kMsgGone},
      {"no blobs folder", id,
       [](Store& s, const std::string&) { fs::remove_all(s.root() / "blobs"); }, kMsgGone},
      {"blobs is a file", id,
       [](Store& s, const std::string&) {
         // The path now runs through a regular file; this too counts as missing content, not as a
         // system error.
         fs::remove_all(s.root() / "blobs");
         kestrun_test::write_file(s.root() / "blobs", "x");
       },
       kMsgGone},
  };
  for (const auto& c : cases) {
    // Each case damages a store of its own, so no change carries over to the next.
    Store s;
    std::string sha = s.add(id, kContent, "nota.txt", 10);
    c.change(s, sha);
    auto r = lookup(s.root(), c.asked);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, LookupError::Kind::not_found) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

TEST(SharedLookup, UnsearchableBlobsIsASystemError) {
  Store s;
  s.add(id_of(1), kContent, "nota.txt", 10);
  // Read without search permission: the folder can be listed, but nothing inside it can be
  // reached, which gives EACCES.
  fs::permissions(s.root() / "blobs", fs::perms::owner_read);
  // Root is held to the mode bits for the step.
  std::optional<decltype(lookup(s.root(), id_of(1)))> r;
  ASSERT_TRUE(kestrun_test::without_file_override([&] { r = lookup(s.root(), id_of(1)); }));
  // Put back before the checks below, since a failing one would leave the test with a folder that
  // cannot be cleaned up.
  fs::permissions(s.root() / "blobs", fs::perms::owner_all);
  // The outer value says that the step ran at all, the inner one whether the lookup succeeded.
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, LookupError::Kind::io);
  EXPECT_EQ(r->error().message, kestrun::os_error_text(EACCES));
}

TEST(SharedFileRequest, ServesTheOpenFileOrRefusesWithAWarning) {
  // In place before the requests, so that their log lines are caught.
  logx_test::GlobalSink sink;
  Store s;
  std::string sha = s.add(id_of(1), kContent, "nota.txt", 10);

  auto served = answer_file_request(s.root(), id_of(1), "Pixel");
  ASSERT_TRUE(std::holds_alternative<FileServed>(served));
  auto& f = std::get<FileServed>(served);
  EXPECT_EQ(f.path, s.blob(sha, "nota.txt"));
  EXPECT_EQ(f.sha256, sha);
  EXPECT_EQ(f.name, "nota.txt");
  EXPECT_EQ(f.size, kContent.size());
  // The reply carries the file already open, so the sender need not open the path again.
  EXPECT_TRUE(f.file);

  // The device name given here must turn up in the log line checked below.
  auto refused = answer_file_request(s.root(), "nope", "Pixel");
  ASSERT_TRUE(std::holds_alternative<FileRefused>(refused));
  EXPECT_EQ(std::get<FileRefused>(refused).code, "not_found");
  EXPECT_EQ(std::get<FileRefused>(refused).message, kMsgInvalidId);

  std::string log = sink.flushed_log();
  EXPECT_NE(log.find("remote: file refused device=Pixel code=not_found identificador de "
                     "arquivo inválido"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"level\":\"warn\""), std::string::npos) << log;
  EXPECT_EQ(log.find("device=Pixel code=not_found o arquivo"), std::string::npos)
      << "a served file is not logged";
}

TEST(SharedFileRequest, AnswersIntoTheReplySlot) {
  Store s;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_CONFIG_DIR", s.config().string());
  s.add(id_of(1), kContent, "nota.txt", 10);

  auto [tx, rx] = kestrun::make_oneshot<FileAnswer>();
  answer_file_request(id_of(1), "Pixel", std::move(tx));
  // Taken without waiting: the answer must already be in the slot when the call returns.
  auto got = rx.try_take();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<FileServed>(*got));

  // Nobody waits any more: the answer goes nowhere, quietly.
  auto [tx2, rx2] = kestrun::make_oneshot<FileAnswer>();
  { auto gone = std::move(rx2); }
  // Nothing is checked afterwards; returning without an exception or a crash is the test.
  answer_file_request(id_of(2), "Pixel", std::move(tx2));
}
