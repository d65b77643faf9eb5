// The one line reader: the same lines from a pipe, a file with a limit and a
// text, whatever the chunk boundaries.
#include "core/files/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/files/fd_io.hpp"
#include "core/unique_fd.hpp"
#include "unit/support/test_env.hpp"

namespace {

using kestrun::LineReader;
using kestrun::UniqueFd;

// A pipe whose write end gets `text` from a thread, in pieces of `piece`
// bytes, so that lines straddle reads.
struct FedPipe {
  UniqueFd read_end;
  std::thread writer;
  FedPipe(std::string text, std::size_t piece) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    writer = std::thread([w = fds[1], text = std::move(text), piece] {
      for (std::size_t at = 0; at < text.size(); at += piece) {
        std::size_t n = std::min(piece, text.size() - at);
        if (::write(w, text.data() + at, n) != static_cast<ssize_t>(n)) break;
      }
      ::close(w);
    });
  }
  ~FedPipe() { writer.join(); }
};

std::vector<std::string> pushed_lines(const std::string& text, std::size_t piece) {
  FedPipe pipe(text, piece);
  std::vector<std::string> lines;
  kestrun::for_each_line<4>(pipe.read_end.get(),
                            [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  kestrun::for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, PushedLinesWhateverTheChunks) {
  const std::string text = "one\ntwo longer than a chunk\r\n\nlast without end";
  const Lines want = {"one", "two longer than a chunk\r", "", "last without end"};
  for (std::size_t piece : {1u, 3u, 4u, 7u, 64u})
    EXPECT_EQ(pushed_lines(text, piece), want) << piece;
  EXPECT_EQ(pushed_lines("a\n", 1), Lines{"a"});
  EXPECT_EQ(pushed_lines("", 1), Lines{});
}

// Reads grow while they come back full and shrink when they come back short;
// lines longer than every read, and lines split across reads, arrive whole.
TEST(LineReader, PushedLinesWhileTheReadSizeChanges) {
  std::string text;
  Lines want;
  for (std::size_t length : {0u, 1u, 3u, 4u, 5u, 17u, 63u, 64u, 65u, 200u, 1000u, 2u, 0u, 9u}) {
    std::string line(length, 'a');
    for (std::size_t i = 0; i < length; ++i) line[i] = static_cast<char>('a' + (i + length) % 26);
    text += line + "\n";
    want.push_back(line);
  }
  text += "tail";
  want.push_back("tail");
  for (std::size_t piece : {1u, 5u, 64u, 300u, 100000u}) {
    FedPipe pipe(text, piece);
    Lines lines;
    kestrun::for_each_line<4, 64>(pipe.read_end.get(),
                                  [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, want) << piece;
  }
}

// after_read follows the lines of every read, before the next read, so what
// a read brought can be passed on before the reader waits again.
TEST(LineReader, AfterReadFollowsEachReadsLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  ASSERT_EQ(::write(write_end.get(), "a\nb\n", 4), 4);
  std::string trace;
  kestrun::for_each_line<64>(
      read_end.get(),
      [&](std::string_view line) {
        trace += line;
        trace += ' ';
      },
      [&] {
        trace += "| ";
        // The next read waits for more: only now is there any.
        if (trace == "a b | ") {
          ASSERT_EQ(::write(write_end.get(), "c\nd", 3), 3);
        } else if (trace == "a b | c | ") {
          write_end.reset();
        }
      });
  EXPECT_EQ(trace, "a b | c | d | ");
}

TEST(LineReader, TextLines) {
  struct Case {
    std::string_view text;
    Lines lines;
  };
  for (const Case& c : std::initializer_list<Case>{{"", {}},
                                                   {"\n", {""}},
                                                   {"a", {"a"}},
                                                   {"a\n", {"a"}},
                                                   {"a\n\nb\r\n", {"a", "", "b\r"}},
                                                   {"a\nb", {"a", "b"}}})
    EXPECT_EQ(text_lines(c.text), c.lines) << c.text;
}

TEST(LineReader, PulledLinesKeepTheirEndAndStopAtTheLimit) {
  kestrun_test::TempDir dir;
  std::string long_line(20000, 'x');
  kestrun_test::write_file(dir / "f", "first\n" + long_line + "\nthird\nfourth");
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  LineReader all(fd.get());
  std::string line;
  Lines got;
  while (all.next(line) == LineReader::Status::Line) got.push_back(line);
  EXPECT_EQ(got, (Lines{"first\n", long_line + "\n", "third\n", "fourth"}));
  EXPECT_EQ(all.next(line), LineReader::Status::End);

  // After a seek the buffered bytes are dropped.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  all.restart();
  ASSERT_EQ(all.next(line), LineReader::Status::Line);
  EXPECT_EQ(line, "first\n");

  // A limit inside a line: that line comes cut, and nothing after it.
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  LineReader head(fd.get(), 9);
  got.clear();
  while (head.next(line) == LineReader::Status::Line) got.push_back(line);
  EXPECT_EQ(got, (Lines{"first\n", "xxx"}));
}

TEST(LineReader, AReadErrorIsReported) {
  kestrun_test::TempDir dir;
  // A folder opens but cannot be read.
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  LineReader reader(folder.get());
  std::string line;
  EXPECT_EQ(reader.next(line), LineReader::Status::Failed);

  std::string out = "kept";
  auto r = kestrun::read_to_end(folder.get(), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EISDIR);
  EXPECT_EQ(out, "kept");
}

TEST(ReadToEnd, AppendsTheRestOfTheFile) {
  FedPipe pipe(std::string(200000, 'y'), 4096);
  std::string out = ">";
  ASSERT_TRUE(kestrun::read_to_end(pipe.read_end.get(), out));
  EXPECT_EQ(out, ">" + std::string(200000, 'y'));
}

}  // namespace
