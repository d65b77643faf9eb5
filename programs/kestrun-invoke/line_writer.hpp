// The line writer of kestrun-invoke's output: see LineWriter.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/files/fd_io.hpp"

namespace kestrun::invoke {

// Whole lines to one file descriptor, never interleaved, in the order they
// were given. A caller that finds the descriptor free writes its lines
// itself, on its own thread: a flood from one reader leaves without a
// hand-over (and a wake-up) per batch. Lines given while someone is writing
// gather in a buffer that a writer thread hands to the descriptor once it is
// free again, so no caller waits for another's write unless the buffer is
// full or its own lines are larger than the buffer. The writer lives to the
// end of the process (calls may still print while it exits).
class LineWriter {
 public:
  // Small enough that the two buffers stay in the cache while a flood
  // passes through them, and never grow once they have reached it.
  static constexpr std::size_t kMaxBuffered = 256u << 10;

  explicit LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) { thread_.detach(); }

  void line(std::initializer_list<std::string_view> pieces) {
    append([&](std::string& buffer) {
      for (std::string_view p : pieces) buffer.append(p);
      buffer.push_back('\n');
    });
  }
  void line(std::string_view text) { line({text}); }

  // fill(buffer) appends whole lines to `buffer`: the pending output, or
  // this caller's own when it writes them itself.
  template <class Fill>
  void append(Fill&& fill) {
    std::unique_lock lock(mu_);
    if (!take_or_queue(lock)) {
      if (!broken_) fill(buffer_);
      return;
    }
    lock.unlock();
    std::string& own = own_buffer();
    own.clear();
    fill(own);
    const bool ok = write_all(own);
    if (own.capacity() > kMaxBuffered * 2) std::string().swap(own);
    release(ok);
  }

  // Whole lines given as pieces that stay valid during the call: written as
  // they are when the descriptor is free, copied into the pending output
  // otherwise. Lines larger than the pending output may hold wait for the
  // descriptor instead: a copy would keep their size for the rest of the
  // process.
  void gather(std::span<const iovec> pieces) {
    std::size_t size = 0;
    for (const iovec& p : pieces) size += p.iov_len;
    std::unique_lock lock(mu_);
    if (size > kMaxBuffered) {
      room_.wait(lock, [&] { return (!writing_ && buffer_.empty()) || broken_; });
      if (broken_) return;
      writing_ = true;
    } else if (!take_or_queue(lock)) {
      if (broken_) return;
      for (const iovec& p : pieces) buffer_.append(static_cast<const char*>(p.iov_base), p.iov_len);
      return;
    }
    lock.unlock();
    release(writev_all(pieces));
  }

  // Waits until every line given so far has been written (or writing failed).
  void drain() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return (buffer_.empty() && !writing_) || broken_; });
  }

  // Tests: the memory the pending output and the writer thread keep between
  // writes, once every line given so far has been written.
  std::size_t held_bytes() {
    drain();
    std::lock_guard lock(mu_);
    return buffer_.capacity() + out_.capacity();
  }

 private:
  // True when the descriptor was free and nothing waits before the caller's
  // lines: the caller now writes them itself and then calls release().
  // Otherwise the caller queues them (unless writing failed for good), and
  // whoever is writing hands them on when done (see finish_write).
  bool take_or_queue(std::unique_lock<std::mutex>& lock) {
    // A reader slower than the calls: hold the callers back rather than grow.
    room_.wait(lock, [&] { return buffer_.size() < kMaxBuffered || broken_; });
    if (broken_) return false;
    if (writing_ || !buffer_.empty()) return false;
    writing_ = true;
    return true;
  }

  // The caller's own lines while it writes them itself; kept between calls.
  static std::string& own_buffer() {
    thread_local std::string own;
    return own;
  }

  void release(bool ok) {
    std::lock_guard lock(mu_);
    finish_write(ok);
  }

  // Under the lock, after a write by anyone.
  void finish_write(bool ok) {
    writing_ = false;
    if (!ok) broken_ = true;  // the reader has gone: drop further lines
    if (broken_) buffer_.clear();
    // Lines that arrived meanwhile go out on the writer thread.
    if (!buffer_.empty()) wake_.notify_one();
    room_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return !buffer_.empty() && !writing_; });
      out_.swap(buffer_);
      writing_ = true;
      lock.unlock();
      const bool ok = write_all(out_);
      // The two buffers trade places: neither keeps more than a flood needs.
      if (out_.capacity() > kMaxBuffered * 2) {
        std::string().swap(out_);
      } else {
        out_.clear();
      }
      lock.lock();
      finish_write(ok);
    }
  }

  bool write_all(std::string_view data) { return kestrun::write_all(fd_, data).has_value(); }

  bool writev_all(std::span<const iovec> pieces) {
    return kestrun::write_all(fd_, pieces).has_value();
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::string buffer_;
  std::string out_;  // the writer thread's, while writing_ is its own
  bool writing_ = false;
  bool broken_ = false;
  std::thread thread_;
};

}  // namespace kestrun::invoke
