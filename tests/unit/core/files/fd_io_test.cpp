// Gathered writes: every piece arrives, in order, whatever the number and
// sizes of the pieces, including more pieces than one system call takes and
// more bytes than a pipe holds. Positioned reads: the bytes at the offset.
#include "core/files/fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "unit/support/test_env.hpp"

namespace {

using kestrun::UniqueFd;

TEST(FdIo, GatheredWriteSendsEveryPieceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  // With an IOV_MAX of 1024 this makes 2055 pieces, which need at least three calls. The numbers
  // make a lost, repeated or swapped piece show up in the joined text.
  for (int i = 0; i < IOV_MAX * 2 + 7; ++i) many.push_back(std::to_string(i) + ",");
  std::vector<std::string> large = {std::string(300000, 'a'), "", std::string(70000, 'b'), "end"};
  const Case cases[] = {
      {"nothing", {}},
      {"only empty pieces", {"", "", ""}},
      {"empty pieces around text", {"", "one", "", "two", ""}},
      {"more pieces than one call takes", many},
      {"more bytes than a pipe holds", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // The reader must run alongside the write: once the pipe is full, the write blocks until bytes
    // are taken out, so reading afterwards would hang on the large case.
    auto received = std::async(std::launch::async, [&] {
      std::string all;
      (void)kestrun::read_to_end(read_end.get(), all);
      return all;
    });
    std::vector<iovec> pieces;
    std::string expected;
    for (const auto& p : c.pieces) {
      // iovec has a non-const pointer because reads use it too; a write does not change the bytes.
      // The entries borrow from c.pieces, which outlives the call.
      pieces.push_back({const_cast<char*>(p.data()), p.size()});
      expected += p;
    }
    EXPECT_TRUE(kestrun::write_all(write_end.get(), pieces).has_value());
    // Closing the last write end gives the reader its end of file; without it the next line would
    // wait forever.
    write_end.reset();
    EXPECT_EQ(received.get(), expected);
  }
}

TEST(FdIo, GatheredWriteToAClosedReaderGivesItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  read_end.reset();
  struct sigaction ignore {
  }, old{};
  // By default SIGPIPE would end the test process before the write could return its error. The old
  // action is put back before the checks, so later tests keep it.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);  // as the application does at start
  std::string text = "lost";
  iovec piece{text.data(), text.size()};
  auto written = kestrun::write_all(write_end.get(), std::span<const iovec>(&piece, 1));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EPIPE);
}

TEST(FdIo, ReadAtTakesTheBytesFromTheOffsetAndLeavesThePosition) {
  kestrun_test::TempDir dir;
  kestrun_test::write_file(dir / "f", "0123456789");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    std::uint64_t offset;
    std::size_t asked;
    std::string read;  // fewer bytes than asked only where the file ends
  };
  const Case cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {50, 4, ""}, {3, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.asked));
    // The filler shows up in the comparison if the returned count is too high: at offset 8 only
    // "89" remains, so the count must be 2.
    std::string into(c.asked, '?');
    auto got = kestrun::read_at(fd.get(), c.offset, into);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(into.substr(0, *got), c.read);
  }
  // An ordinary read still starts at byte 0, so the positioned reads above did not move the file
  // position.
  char first = 0;
  ASSERT_EQ(::read(fd.get(), &first, 1), 1);
  EXPECT_EQ(first, '0');

  std::string into(4, '?');
  auto closed = kestrun::read_at(-1, 0, into);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
