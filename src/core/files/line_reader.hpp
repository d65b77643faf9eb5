// Lines of a file or a text: the one reader the program's line loops use.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kestrun_lib {

// Pulls lines from an open descriptor through a fixed buffer, up to `limit`
// bytes of it (the rest is never read). The descriptor stays the caller's.
class LineReader {
 public:
  static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

  explicit LineReader(int fd, std::uint64_t limit = kNoLimit) : fd_(fd), remaining_(limit) {}

  enum class Status { Line, End, Failed };

  // The next line with its "\n" kept; at the end of the file or the limit the
  // last line may come without one. End once nothing is left; Failed on a
  // read error (the bytes of the line read so far stay in `line`).
  Status next(std::string& line);

  // Forgets the buffered bytes, after the caller moved the file offset.
  void restart() { pos_ = len_ = 0; }

 private:
  int fd_;
  std::uint64_t remaining_;
  char buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Reads `fd` to its end (or a read error) in chunks of `Chunk` bytes and calls
// on_line with each line without its "\n"; a last line without "\n" counts.
// Lines that lie whole in one chunk are not copied.
template <std::size_t Chunk = 65536, class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  char buf[Chunk];
  std::string pending;
  bool have_pending = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    const std::size_t len = static_cast<std::size_t>(n);
    while (start < len) {
      const void* nl = std::memchr(buf + start, '\n', len - start);
      if (!nl) {
        pending.append(buf + start, len - start);
        have_pending = true;
        break;
      }
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
      if (!have_pending) {
        on_line(std::string_view(buf + start, end - start));
      } else {
        pending.append(buf + start, end - start);
        on_line(std::string_view(pending));
        pending.clear();
        have_pending = false;
      }
      start = end + 1;
    }
  }
  if (have_pending) on_line(std::string_view(pending));
}

// Calls on_line with each line of `text` without its "\n" (a "\r" before it
// stays); a final "\n" adds no empty line, and an empty text has none.
template <class OnLine>
void for_each_line(std::string_view text, OnLine&& on_line) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    on_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace kestrun_lib
