// Lines of a file or a text: the one reader the program's line loops use.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrun {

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

// Reads `fd` to its end (or a read error) and calls on_line with each line
// without its "\n"; a last line without "\n" counts. Reads start at `Chunk`
// bytes and double (up to `MaxChunk`) while they come back full, so a flood
// of output costs few system calls, and halve again when they come back
// mostly empty, so a quiet source keeps a small buffer warm in the cache.
// Lines are never copied, except an unfinished one at the end of a read,
// moved to the buffer's front for the next read. after_read() runs once the
// lines of a read have all been handed over, before the next read (which may
// wait): the moment to pass on what the lines produced. The buffer shrinks
// back once reads are small again.
template <std::size_t Chunk = 65536, std::size_t MaxChunk = std::size_t{1} << 20, class OnLine,
          class AfterRead>
void for_each_line(int fd, OnLine&& on_line, AfterRead&& after_read) {
  static_assert(Chunk > 0 && MaxChunk >= Chunk);
  std::size_t read_size = Chunk;
  std::size_t capacity = Chunk;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t held = 0;  // bytes of an unfinished line at the buffer's front
  while (true) {
    // Room for one more read of the current size behind what is held; a
    // line longer than the buffer makes it grow to hold it.
    if (capacity - held < read_size) {
      const std::size_t wanted = std::max(capacity * 2, held + read_size);
      auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
      std::memcpy(bigger.get(), buffer.get(), held);
      buffer = std::move(bigger);
      capacity = wanted;
    }
    char* const buf = buffer.get();
    ssize_t n = ::read(fd, buf + held, read_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    if (got == read_size && read_size < MaxChunk) {
      read_size *= 2;
    } else if (got < read_size / 4 && read_size > Chunk) {
      read_size /= 2;
    }
    const std::size_t len = held + got;
    std::size_t start = 0;
    const char* scan = buf + held;
    while (const void* nl = std::memchr(scan, '\n', len - static_cast<std::size_t>(scan - buf))) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf);
      on_line(std::string_view(buf + start, end - start));
      start = end + 1;
      scan = buf + start;
    }
    held = len - start;
    if (start > 0 && held > 0) std::memmove(buf, buf + start, held);
    after_read();
    // Once a long line or a flood is over, the buffer goes back to what the
    // next read needs: a quiet source does not keep its largest size.
    const std::size_t fit = std::max(Chunk, held + read_size);
    if (capacity >= 4 * fit) {
      auto smaller = std::make_unique_for_overwrite<char[]>(fit);
      std::memcpy(smaller.get(), buffer.get(), held);
      buffer = std::move(smaller);
      capacity = fit;
    }
  }
  if (held > 0) {
    on_line(std::string_view(buffer.get(), held));
    after_read();
  }
}

template <std::size_t Chunk = 65536, std::size_t MaxChunk = std::size_t{1} << 20, class OnLine>
void for_each_line(int fd, OnLine&& on_line) {
  for_each_line<Chunk, MaxChunk>(fd, std::forward<OnLine>(on_line), [] {});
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

}  // namespace kestrun
