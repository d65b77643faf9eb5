// The store's writing side: removal records, deletion of content files, the
// sweep and the start-up prune with an injected clock.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "core/system/os_error.hpp"
#include "peer/shared_files/shared_files.hpp"
#include "tests/unit/core/log/log_test_util.hpp"
#include "tests/unit/shared_files/store_fixture.hpp"
#include "tests/unit/support/without_file_override.hpp"

using namespace kestrun::shared_files;
using namespace shared_files_test;
using nlohmann::json;

namespace {

// A fixed "now" well after the files the tests create.
const TimePoint kLaterNow = std::chrono::system_clock::now() + 24h * 400;
// The same instant in whole milliseconds, the unit of an entry's createdAt; file times are set
// from the TimePoint form instead.
const std::uint64_t kLaterNowMs = ms(kLaterNow);

// Parses the captured log line by line and keeps the objects whose "message" equals the one asked
// for. Parsing runs without exceptions, so a line that is not JSON becomes a discarded value,
// which is_object() turns away.
std::vector<json> records(const logx_test::GlobalSink& sink, const std::string& message) {
  std::vector<json> out;
  for (const auto& l : logx_test::lines_of(sink.flushed_log())) {
    auto v = json::parse(l, nullptr, false);
    if (v.is_object() && v.value("message", "") == message) out.push_back(v);
  }
  return out;
}

}  // namespace

// Pins the exact bytes of a removal record: keys in alphabetical order, no spaces, a closing
// newline. A quote, backslash or newline inside the id is escaped, so the record still takes one
// line of the index.
TEST(SharedRemovals, LineFormatAndRoundTripOfAQuotedId) {
  EXPECT_EQ(removal_line("01ARZ3NDEKTSV4RRFFQ69G5FAV", 1700000000123),
            "{\"at\":1700000000123,\"removed\":\"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\"v\":1}\n");
  const std::string odd = "a\"b\\c\nd";
  EXPECT_EQ(removal_line(odd, 0), "{\"at\":0,\"removed\":\"a\\\"b\\\\c\\nd\",\"v\":1}\n");

  Store s;
  // Both the entry and its removal hold the odd id in escaped form, so read_index has to match
  // them by the decoded id. The second entry shows that the removal takes out nothing else.
  s.write_index(entry_line(odd, sha_of("x"), "x", 1, 1) +
                entry_line(id_of(2), sha_of("y"), "y", 1, 1));
  const std::string ids[] = {odd};
  ASSERT_TRUE(append_removals(s.root(), ids, kLaterNow));
  auto left = read_index(s.root());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, id_of(2));
}

TEST(SharedRemovals, AppendsOneBlockWithOneTime) {
  Store s;
  // A line already in the index has to survive: the records are appended after it, in the order of
  // the ids.
  s.write_index("{}\n");
  const std::string ids[] = {id_of(1), id_of(2)};
  // The extra 999 microseconds must be cut off, not rounded: 1700000000123.999 ms is written as
  // 1700000000123 in both records.
  const TimePoint at = TimePoint(std::chrono::milliseconds(1700000000123)) + 999us;
  ASSERT_TRUE(append_removals(s.root(), ids, at));
  EXPECT_EQ(s.index_text(),
            "{}\n" + removal_line(id_of(1), 1700000000123) + removal_line(id_of(2), 1700000000123));
  // A time before 1970 is held at 0; cast straight to an unsigned count, minus five seconds would
  // become a huge number.
  EXPECT_EQ(millis_since_epoch(TimePoint(-5s)), 0u);
}

TEST(SharedRemovals, NeverCreatesNorFollowsTheIndex) {
  const std::string ids[] = {id_of(1)};
  // The fixture creates only the "blobs" folder, so the store root exists and it is the index file
  // itself that is missing.
  Store none;
  EXPECT_TRUE(append_removals(none.root(), {}, kLaterNow)) << "no ids: nothing opened";
  auto missing = append_removals(none.root(), ids, kLaterNow);
  ASSERT_FALSE(missing);
  // The error text is the index path, a colon and the system's message for the errno value.
  EXPECT_EQ(missing.error(), none.index().string() + ": " + kestrun::os_error_text(ENOENT));
  EXPECT_FALSE(present(none.index()));

  Store linked;
  kestrun_test::write_file(linked.config() / "real.jsonl", "");
  // The index's last path component is a symbolic link. The append must fail with ELOOP and leave
  // the link's target empty, although the target could be written.
  fs::create_symlink(linked.config() / "real.jsonl", linked.index());
  auto r = append_removals(linked.root(), ids, kLaterNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), linked.index().string() + ": " + kestrun::os_error_text(ELOOP));
  EXPECT_EQ(kestrun_test::read_file(linked.config() / "real.jsonl"), "");
}

TEST(SharedDeleteBlobs, KeepsUsedPairsYoungFilesAndMalformedEntries) {
  Store s;
  const TimePoint old = kLaterNow - 61s;
  // Writes a content file, dates it 61 s before the injected now and returns a matching Entry. No
  // index line is written, since delete_blobs gets its removed and kept lists from the caller.
  auto entry = [&](int n, const std::string& content, const std::string& name) {
    std::string sha = s.put(content, name);
    set_mtime(s.blob(sha, name), old);
    return Entry{.id = id_of(n), .sha256 = sha, .name = name, .size = content.size()};
  };
  Entry gone = entry(1, "aaaa", "a.txt");
  Entry shared_old = entry(2, "bbbbbb", "b.txt");
  Entry shared_new = shared_old;
  shared_new.id = id_of(3);
  Entry young = entry(4, "cc", "c.txt");
  // 59 s old, so still too young to delete when a time is passed, although nothing kept names it.
  set_mtime(s.blob(young.sha256, "c.txt"), kLaterNow - 59s);
  Entry other_name = entry(5, "aaaa", "a2.txt");  // same digest, other file
  // Joined to the digest folder, ".." would name the "blobs" folder itself. Such an entry must be
  // passed over without failing the call or stopping the others.
  Entry bad = gone;
  bad.name = "..";

  // Of the four, only the first loses its file. The second shares digest and name with a kept
  // entry, the third is too young and the fourth is malformed.
  const Entry removed[] = {gone, shared_old, young, bad};
  const Entry kept[] = {shared_new, other_name};
  auto freed = delete_blobs(s.root(), removed, kept, kLaterNow);
  ASSERT_TRUE(freed) << freed.error();
  // Just the four bytes of "aaaa". The 6 bytes of b.txt or the 2 bytes of c.txt would show here if
  // either had been deleted.
  EXPECT_EQ(*freed, 4u);
  EXPECT_FALSE(present(s.blob(gone.sha256, "a.txt")));
  // Use is judged by digest and name together, so the kept a2.txt does not save a.txt, yet its
  // presence keeps their common folder in place.
  EXPECT_TRUE(present(s.blob(gone.sha256, "a2.txt")));
  EXPECT_TRUE(present(s.blob(shared_old.sha256, "b.txt")));
  EXPECT_TRUE(present(s.blob(young.sha256, "c.txt")));

  // Without a time, age plays no part, and an emptied digest folder goes.
  const Entry again[] = {young};
  freed = delete_blobs(s.root(), again, {}, std::nullopt);
  ASSERT_TRUE(freed);
  EXPECT_EQ(*freed, 2u);
  EXPECT_FALSE(present(s.root() / "blobs" / young.sha256));
}

TEST(SharedDeleteBlobs, LeavesLinksAndStopsAtAFailedDeletion) {
  Store s;
  std::string sha = s.put("x", "real.txt");
  // The link points to a regular file in the same folder. Deletion looks at the link itself, finds
  // no regular file, and reports success with 0 bytes freed.
  fs::create_symlink(s.blob(sha, "real.txt"), s.blob(sha, "link.txt"));
  const Entry link[] = {Entry{.id = id_of(1), .sha256 = sha, .name = "link.txt"}};
  auto r = delete_blobs(s.root(), link, {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(present(s.blob(sha, "link.txt")));

  // A read-only digest folder; root is held to its mode bits for the step.
  fs::permissions(s.root() / "blobs" / sha, fs::perms::owner_read | fs::perms::owner_exec);
  const Entry real[] = {Entry{.id = id_of(2), .sha256 = sha, .name = "real.txt"}};
  ASSERT_TRUE(kestrun_test::without_file_override(
      [&] { r = delete_blobs(s.root(), real, {}, std::nullopt); }));
  // Restored before the assertion below, which leaves the test on failure; the temporary folder is
  // then writable again whichever way the test ends.
  fs::permissions(s.root() / "blobs" / sha, fs::perms::owner_all);
  ASSERT_FALSE(r);
  // Deleting a file needs write permission on its folder, hence EACCES, reported with the path of
  // the content file rather than of the folder.
  EXPECT_EQ(r.error(), s.blob(sha, "real.txt").string() + ": " + kestrun::os_error_text(EACCES));
}

// Builds one case of each kind under "blobs" and "tmp", then sweeps once. Whatever gets no
// set_mtime carries the real creation time, which is about 400 days old by the injected clock.
TEST(SharedSweep, DeletesWhatNothingUses) {
  Store s;
  // Exactly 60 s, the youngest age at which unreferenced content may go; the 59 s file below is
  // the other side of that limit.
  const TimePoint old = kLaterNow - 60s;
  std::string live = s.add(id_of(1), "live", "live.txt", 1);
  // Two days old but named by the index: age alone does not remove content.
  set_mtime(s.blob(live, "live.txt"), kLaterNow - 48h);
  // A link inside a digest folder goes even when an entry names it.
  std::string linked = s.put("target", "t.txt");
  // The index names link.txt but not t.txt, so the link is referenced and its target is not.
  s.append(entry_line(id_of(2), linked, "link.txt", 6, 1));
  fs::create_symlink(s.blob(linked, "t.txt"), s.blob(linked, "link.txt"));
  set_mtime(s.blob(linked, "t.txt"), old);  // unreferenced, exactly 60 s old
  std::string young = s.put("young", "y.txt");
  set_mtime(s.blob(young, "y.txt"), kLaterNow - 59s);
  std::string future = s.put("future", "f.txt");
  // A modification time ahead of the clock gives a negative age, which has to count as young.
  set_mtime(s.blob(future, "f.txt"), kLaterNow + 1h);
  std::string folder = sha_of("folder");
  kestrun_test::write_file(s.blob(folder, "sub") / "inner", "12345");
  // Set after "inner" is written, because creating a file inside a folder renews the folder's own
  // modification time.
  set_mtime(s.blob(folder, "sub"), old);
  kestrun_test::write_file(s.root() / "blobs" / "stray", "stray");
  // The sweep has to remove this link itself and must not follow it to the root of the file
  // system.
  fs::create_symlink("/", s.root() / "blobs" / "stray-link");
  std::string empty = sha_of("empty");
  fs::create_directories(s.root() / "blobs" / empty);

  kestrun_test::write_file(s.root() / "tmp" / "day-old", "t");
  // The limit for "tmp" is 24 h, inclusive: a file of exactly that age goes and one a second
  // younger stays. A folder there stays even at 48 h.
  set_mtime(s.root() / "tmp" / "day-old", kLaterNow - 24h);
  kestrun_test::write_file(s.root() / "tmp" / "fresh", "t");
  set_mtime(s.root() / "tmp" / "fresh", kLaterNow - 24h + 1s);
  fs::create_directories(s.root() / "tmp" / "folder");
  set_mtime(s.root() / "tmp" / "folder", kLaterNow - 48h);

  // Only the regular file "t.txt" (6 bytes) counts; the folder's content does not.
  EXPECT_EQ(sweep(s.root(), kLaterNow), 6u);
  EXPECT_TRUE(present(s.blob(live, "live.txt")));
  EXPECT_FALSE(present(s.blob(linked, "link.txt")));
  // With both the link and t.txt gone the digest folder is empty, and it goes in the same sweep.
  EXPECT_FALSE(present(s.root() / "blobs" / linked));
  EXPECT_TRUE(present(s.blob(young, "y.txt")));
  EXPECT_TRUE(present(s.blob(future, "f.txt")));
  EXPECT_FALSE(present(s.root() / "blobs" / folder));
  EXPECT_FALSE(present(s.root() / "blobs" / "stray"));
  EXPECT_FALSE(present(s.root() / "blobs" / "stray-link"));
  EXPECT_FALSE(present(s.root() / "blobs" / empty));
  EXPECT_FALSE(present(s.root() / "tmp" / "day-old"));
  EXPECT_TRUE(present(s.root() / "tmp" / "fresh"));
  EXPECT_TRUE(present(s.root() / "tmp" / "folder"));
}

TEST(SharedPrune, NoStoreFolderDoesNothingAndLogsNothing) {
  logx_test::GlobalSink sink;
  kestrun_test::TempDir dir;
  // An absent path and, below, a regular file in the store's place both give ran == false, with
  // neither a success nor a failure record.
  EXPECT_FALSE(prune_store(dir / "shared", kLaterNow).ran);
  kestrun_test::write_file(dir / "file", "x");
  EXPECT_FALSE(prune_store(dir / "file", kLaterNow).ran);
  EXPECT_TRUE(records(sink, "shared.prune").empty());
  EXPECT_TRUE(records(sink, "shared.prune.failed").empty());
}

TEST(SharedPrune, NothingToPruneStillSweepsAndLogs) {
  logx_test::GlobalSink sink;
  Store s;
  // One second old by the injected clock, so the entry is under the age limit and its small file
  // far under the size limit.
  s.add(id_of(1), "keep", "k.txt", kLaterNowMs - 1000);
  std::string stray = s.put("stray", "s.txt");
  // Content without an index line, old enough for the sweep; its 5 bytes are all that this prune
  // frees.
  set_mtime(s.blob(stray, "s.txt"), kLaterNow - 120s);
  const std::string before = s.index_text();
  // A linked index would make any append fail; none is attempted.
  fs::rename(s.index(), s.config() / "real.jsonl");
  fs::create_symlink(s.config() / "real.jsonl", s.index());

  auto out = prune_store(s.root(), kLaterNow);
  EXPECT_TRUE(out.ran);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.removed, 0u);
  EXPECT_EQ(out.freed, 5u);
  // Reading through the link gives the saved text, so the prune added nothing to the index.
  EXPECT_EQ(kestrun_test::read_file(s.config() / "real.jsonl"), before);
  auto logged = records(sink, "shared.prune");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["area"], "shared");
  EXPECT_EQ(logged[0]["removed"], 0);
  EXPECT_EQ(logged[0]["freed"], 5);
}

TEST(SharedPrune, AgeLimitIsNinetyDaysToTheMillisecond) {
  Store s;
  // The oldest createdAt that is still kept: an entry at the cutoff stays, one a single
  // millisecond earlier is removed.
  const std::uint64_t cutoff = kLaterNowMs - PRUNE_MAX_AGE_MS;
  std::string a = s.add(id_of(1), "older", "a.txt", cutoff - 1);
  std::string b = s.add(id_of(2), "exact", "b.txt", cutoff);
  auto out = prune_store(s.root(), kLaterNow);
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(out.freed, 5u);
  EXPECT_FALSE(present(s.blob(a, "a.txt")));
  EXPECT_TRUE(present(s.blob(b, "b.txt")));
  auto left = read_index(s.root());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, id_of(2));
  // The removal record carries the injected time, not the time of the machine.
  EXPECT_NE(s.index_text().find(removal_line(id_of(1), kLaterNowMs)), std::string::npos);
}

TEST(SharedPrune, SizeLimitRemovesOnlyTheOldestOfThreeFourGiBFiles) {
  logx_test::GlobalSink sink;
  Store s;
  std::string shas[3];
  for (int i = 0; i < 3; ++i) {
    // Three sparse files come to 12 GiB, above the 10 GiB limit, without filling the disk.
    // Removing one leaves 8 GiB, so the prune must stop there.
    shas[i] = s.put_sparse(i, 4 * kGiB, "big.bin");
    set_mtime(s.blob(shas[i], "big.bin"), kLaterNow - 1h);
    // The creation times are 1 ms apart and rise with i, which makes entry 0 the oldest.
    s.append(entry_line(id_of(i), shas[i], "big.bin", 4 * kGiB, kLaterNowMs - 3000 + i));
  }
  auto out = prune_store(s.root(), kLaterNow);
  EXPECT_EQ(out.removed, 1u);
  // The freed figure is the file's full length, even though a sparse file occupies next to no
  // blocks.
  EXPECT_EQ(out.freed, 4 * kGiB);
  EXPECT_FALSE(present(s.blob(shas[0], "big.bin")));
  EXPECT_TRUE(present(s.blob(shas[1], "big.bin")));
  EXPECT_TRUE(present(s.blob(shas[2], "big.bin")));
  auto logged = records(sink, "shared.prune");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["freed"], 4 * kGiB);
}

// 6 GiB and 4 GiB make exactly 10 GiB; the size rule acts only above the limit.
TEST(SharedPrune, ExactlyTenGiBIsNotAboveTheLimit) {
  Store s;
  std::string a = s.put_sparse(1, 6 * kGiB, "a.bin");
  std::string b = s.put_sparse(2, 4 * kGiB, "b.bin");
  s.append(entry_line(id_of(1), a, "a.bin", 6 * kGiB, kLaterNowMs - 2000));
  s.append(entry_line(id_of(2), b, "b.bin", 4 * kGiB, kLaterNowMs - 1000));
  EXPECT_EQ(prune_store(s.root(), kLaterNow).removed, 0u);
}

TEST(SharedPrune, SharedContentFileCountsOnceAndStays) {
  Store s;
  // P is named by an old entry and a recent one; Q by one in between.
  std::string p = s.put_sparse(1, 6 * kGiB, "p.bin");
  // P counts once although two entries name it: 6 + 5 = 11 GiB, not 17.
  std::string q = s.put_sparse(2, 5 * kGiB, "q.bin");
  set_mtime(s.blob(p, "p.bin"), kLaterNow - 1h);
  set_mtime(s.blob(q, "q.bin"), kLaterNow - 1h);
  s.append(entry_line(id_of(3), p, "p.bin", 6 * kGiB, kLaterNowMs - 1000));  // newest first in file
  // One millisecond past the age limit. The lines stand out of time order in the file, so the
  // prune has to order entries by createdAt.
  s.append(entry_line(id_of(1), p, "p.bin", 6 * kGiB, kLaterNowMs - PRUNE_MAX_AGE_MS - 1));
  s.append(entry_line(id_of(2), q, "q.bin", 5 * kGiB, kLaterNowMs - 2000));

  // 11 GiB counted: the old P entry goes without lowering it, so Q goes too.
  auto out = prune_store(s.root(), kLaterNow);
  EXPECT_EQ(out.removed, 2u);
  // Only Q's bytes are freed, since the recent entry still names P. What remains is 6 GiB, so that
  // entry stays.
  EXPECT_EQ(out.freed, 5 * kGiB);
  EXPECT_TRUE(present(s.blob(p, "p.bin")));
  EXPECT_FALSE(present(s.blob(q, "q.bin")));
  auto left = read_index(s.root());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, id_of(3));
  // Removal records in the prune's order: oldest first.
  EXPECT_NE(s.index_text().find(removal_line(id_of(1), kLaterNowMs) +
                                removal_line(id_of(2), kLaterNowMs)),
            std::string::npos);
}

TEST(SharedPrune, RecentlyModifiedContentWaitsForALaterSweep) {
  Store s;
  std::string sha = s.add(id_of(1), "recent", "r.txt", 1);
  // The entry is ancient but its file was modified 30 s ago. Entry age decides on the removal
  // record, file age on the deletion.
  set_mtime(s.blob(sha, "r.txt"), kLaterNow - 30s);
  auto out = prune_store(s.root(), kLaterNow);
  EXPECT_EQ(out.removed, 1u);
  EXPECT_EQ(out.freed, 0u);
  EXPECT_TRUE(present(s.blob(sha, "r.txt")));
  // At 29 s later the file is 59 s old and stays; at 30 s later it reaches 60 s and its 6 bytes
  // are freed.
  EXPECT_EQ(sweep(s.root(), kLaterNow + 29s), 0u);
  EXPECT_EQ(sweep(s.root(), kLaterNow + 30s), 6u);
  EXPECT_FALSE(present(s.blob(sha, "r.txt")));
}

TEST(SharedPrune, LinkedIndexFailsTheRemovalAndIsLogged) {
  logx_test::GlobalSink sink;
  Store s;
  std::string sha = s.add(id_of(1), "old", "o.txt", 1);
  set_mtime(s.blob(sha, "o.txt"), kLaterNow - 1h);
  fs::rename(s.index(), s.config() / "real.jsonl");
  fs::create_symlink(s.config() / "real.jsonl", s.index());
  // Reading follows the link, so the prune does find an old entry to remove; only the append
  // refuses the link.
  ASSERT_EQ(read_index(s.root())->size(), 1u);

  auto out = prune_store(s.root(), kLaterNow);
  const std::string want = s.index().string() + ": " + kestrun::os_error_text(ELOOP);
  EXPECT_EQ(out.error, want);
  // The removal has to be recorded before content is deleted, or an entry could stay listed with
  // its file gone.
  EXPECT_TRUE(present(s.blob(sha, "o.txt"))) << "nothing deleted after a failed removal";
  auto failed = records(sink, "shared.prune.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  EXPECT_EQ(failed[0]["error"], want);
  // A run logs either its result or its failure, not both.
  EXPECT_TRUE(records(sink, "shared.prune").empty());
}

TEST(SharedPrune, StartUpBodyPrunesTheConfiguredStore) {
  Store s;
  kestrun_test::ScopedEnv env;
  env.set("KESTRUN_CONFIG_DIR", s.config().string());
  std::string sha = s.add(id_of(1), "ancient", "a.txt", 1);
  // prune() takes no clock, so real time applies. Freshly written content would be too young to
  // delete, hence a modification time in 1970.
  set_mtime(s.blob(sha, "a.txt"), TimePoint(1000s));
  prune();
  EXPECT_TRUE(read_index(s.root())->empty());
  EXPECT_FALSE(present(s.blob(sha, "a.txt")));
}
