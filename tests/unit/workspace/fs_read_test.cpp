/*
 * Checks reading a file as text or as base64, and asking for its size and time, alone or for many
 * paths at once. A text read that succeeds may still carry no text: a binary or too large file is
 * answered with a flag, while a folder, a device or a missing path is an error. The base64 read
 * differs in that going over its limit is an error too. Tests use real files at and just past each
 * limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "src/workspace/files.hpp"
#include "unit/support/test_env.hpp"

using namespace kestrun;
using namespace kestrun::workspace;
using kestrun_test::TempDir;
using kestrun_test::write_file;

TEST(FsRead, SizeLimitAtFiveMebibytes) {
  TempDir dir;
  const std::string at_limit = (dir / "at").string();
  const std::string over = (dir / "over").string();
  write_file(at_limit, std::string(kReadLimit, 'a'));
  write_file(over, std::string(kReadLimit + 1, 'a'));

  auto a = fs_read(at_limit);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->text);
  EXPECT_EQ(a->text->size(), kReadLimit);
  EXPECT_FALSE(a->too_large);

  auto o = fs_read(over);
  ASSERT_TRUE(o);
  // The limit is 5 x 1,048,576 = 5,242,880 bytes and still allowed, so one byte more is the
  // smallest file refused; its size is reported all the same.
  EXPECT_EQ(o->to_json().dump(), R"({"text":null,"size":5242881,"binary":false,"tooLarge":true})");
}

TEST(FsRead, BinaryOnlyWhenZeroByteInTheFirst8192) {
  TempDir dir;
  std::string at_8191(9000, 'x');
  // Index 8191 is the last of the first 8192 bytes, and index 8192 the first one past them.
  at_8191[8191] = '\0';
  std::string at_8192(9000, 'x');
  at_8192[8192] = '\0';
  write_file(dir / "a", at_8191);
  write_file(dir / "b", at_8192);

  auto a = fs_read((dir / "a").string());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->binary);
  EXPECT_FALSE(a->text);

  auto b = fs_read((dir / "b").string());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->binary);
  ASSERT_TRUE(b->text);
  EXPECT_EQ(b->text->size(), 9000u);
  // A zero byte past the inspected part stays in the text as it is.
  EXPECT_EQ((*b->text)[8192], '\0');
}

TEST(FsRead, TextDecodingAndEmptyFile) {
  TempDir dir;
  write_file(dir / "bad", "a\xff\xe2\x82z");
  auto bad = fs_read((dir / "bad").string());
  ASSERT_TRUE(bad);
  // Two replacements for three bytes: 0xFF can start nothing, and 0xE2 0x82 is one character cut
  // short, replaced as a whole.
  EXPECT_EQ(*bad->text, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_FALSE(bad->binary);

  write_file(dir / "empty", "");
  auto empty = fs_read((dir / "empty").string());
  ASSERT_TRUE(empty);
  // Empty text is "" and not null, which is kept for text that was held back.
  EXPECT_EQ(empty->to_json().dump(), R"({"text":"","size":0,"binary":false,"tooLarge":false})");
}

TEST(FsRead, ErrorsAndFolders) {
  TempDir dir;
  const std::string folder = dir.path().string();
  auto r = fs_read(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, folder + ": Is a directory (os error 21)");
  auto st = fs_stat(folder);
  ASSERT_TRUE(st);

  const std::string missing = (dir / "missing").string();
  auto m = fs_stat(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, missing + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs_read(missing));
  EXPECT_FALSE(fs_read_bytes(missing, 10));
}

TEST(FsRead, LinksReadAsTheirTarget) {
  TempDir dir;
  write_file(dir / "t", "target");
  fs::create_symlink(dir / "t", dir / "l");
  auto r = fs_read((dir / "l").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->text, "target");
  auto s = fs_stat((dir / "l").string());
  ASSERT_TRUE(s);
  // Six bytes is the length of "target", so the size is that of the file and not of the link.
  EXPECT_EQ(s->size, 6u);
}

TEST(FsReadBytes, LimitAndEncoding) {
  TempDir dir;
  const std::string p = (dir / "f").string();
  write_file(p, "hello!\n");
  // The limit is inclusive: seven bytes pass a limit of 7 and fail one of 6.
  auto whole = fs_read_bytes(p, 7);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->base64, "aGVsbG8hCg==");
  EXPECT_EQ(whole->size, 7u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(whole->mtime, mtime_ms(st));

  auto over = fs_read_bytes(p, 6);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, p + ": 7 bytes is over the 6-byte limit");

  // The largest limit must not wrap around to zero.
  auto max = fs_read_bytes(p, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->base64, "aGVsbG8hCg==");

  write_file(dir / "e", "");
  auto empty = fs_read_bytes((dir / "e").string(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->base64, "");
}

TEST(FsStatMany, LimitAndNullElements) {
  TempDir dir;
  write_file(dir / "f", "abc");
  const std::string f = (dir / "f").string();
  // Repeated paths are not merged; each one counts towards the limit and gets its own answer.
  std::vector<std::string> paths(64, f);
  auto ok = fs_stat_many(paths);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 64u);
  EXPECT_EQ((*ok)[63]["size"], 3);

  paths.push_back(f);
  auto over = fs_stat_many(paths);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "65 paths is over the 64-path limit");

  // A bad path gives null in its own place and does not fail the call. That holds for an empty
  // path, a relative one, a missing one and also a folder, which fs_stat alone accepts.
  auto mixed = fs_stat_many({f, "", "f", dir.path().string(), (dir / "missing").string()});
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 5u);
  EXPECT_TRUE((*mixed)[0].is_object());
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE((*mixed)[i].is_null()) << i;
}

TEST(MtimeMs, TruncatesAndClampsBeforeTheEpoch) {
  struct stat st {};
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 123999999;
  // The 123,999,999 nanoseconds are cut to 123 milliseconds; rounding would give 124.
  EXPECT_EQ(mtime_ms(st), 1700000000123u);
  st.st_mtim.tv_sec = -5;
  // Five seconds before the epoch plus 123 ms is -4,877 ms, which is raised to 0.
  EXPECT_EQ(mtime_ms(st), 0u);

  TempDir dir;
  write_file(dir / "old", "x");
  struct timeval times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes((dir / "old").c_str(), times), 0);
  auto s = fs_stat((dir / "old").string());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mtime, 0u);
}

TEST(FsRead, EndlessDeviceIsRefusedAtOnce) {
  // Its size says 0, but reading it would never end; like a FIFO or any other
  // device it is not a file to read.
  auto r = fs_read("/dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "/dev/zero: not a regular file (a pipe, socket or device)");
}

TEST(FsRead, AFileLargerThanItsStatSaysIsTooLarge) {
  // This process's memory map in detail is a regular file whose size says 0
  // but whose reading gives a block of text per mapping: with enough mappings
  // of our own it gives more than the limit, as a file that grew past it
  // between its stat and its read would.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 16384;  // every other one readable: 16,384 mappings
  void* region = ::mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  // Frees the region on every way out, since a failed ASSERT returns from the test early.
  struct Unmap {
    void* at;
    std::size_t size;
    ~Unmap() { ::munmap(at, size); }
  } unmap{region, pages * page};
  // Neighbouring pages with different access cannot share a mapping, so changing 8,192 of the
  // 16,384 pages splits the region into single pages.
  for (std::size_t i = 0; i < pages; i += 2) {
    ASSERT_EQ(::mprotect(static_cast<char*>(region) + i * page, page, PROT_READ), 0);
  }
  const std::string path = "/proc/self/smaps";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  // The reported size must be within the limit, or the file would be refused on its size and the
  // check made while reading would go untested.
  ASSERT_LE(static_cast<std::uint64_t>(st.st_size), kReadLimit);
  std::uint64_t probed = 0;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::vector<char> block(65536);
    ssize_t n = 0;
    while (probed <= kReadLimit && (n = ::read(fd, block.data(), block.size())) > 0) probed += n;
    ::close(fd);
  }
  // Proves the premise first, so that a kernel with a shorter map fails here and not as a fault of
  // fs_read.
  ASSERT_GT(probed, kReadLimit) << path << " gives no more than the limit";

  auto r = fs_read(path);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->too_large);
  EXPECT_FALSE(r->binary);
  EXPECT_FALSE(r->text);
  // The size stays the one stat gave, not the number of bytes that were read.
  EXPECT_EQ(r->size, static_cast<std::uint64_t>(st.st_size));
}
