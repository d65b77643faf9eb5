/*
 * Hands out one line per call from a buffer refilled by read, joining the parts of a line that
 * spans refills.
 */
#include "core/files/line_reader.hpp"

#include <algorithm>

namespace kestrun {

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  while (true) {
    if (pos_ == len_) {
      if (remaining_ == 0) break;
      // With a limit of 10000, a first read of 8192 bytes leaves at most 1808 for the next.
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer_, remaining_));
      ssize_t n;
      do {
        n = ::read(fd_, buffer_, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return Status::Failed;
      if (n == 0) break;
      if (remaining_ != kNoLimit) remaining_ -= static_cast<std::uint64_t>(n);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    std::size_t take =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  // A blank line still holds its "\n", so an empty string here means that nothing was left.
  return line.empty() ? Status::End : Status::Line;
}

}  // namespace kestrun
