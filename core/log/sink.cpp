// The log sink: a bounded queue between any number of producers and the one
// writer thread "logx", which owns app.log, buffers, flushes and rotates.
//
// Locks: Channel::mu guards the queue; it is never held during file work or
// while calling out. The test-only replace_sink lock is taken before it.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/log/line_format.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"

namespace kestrun::log {

namespace {
thread_local bool t_on_writer = false;

std::string os_error_text(const fs::path& p, int err) {
  return p.string() + ": " + kestrun::os_error_text(err);
}
}  // namespace

struct Channel {
  using Flush = std::shared_ptr<std::promise<void>>;
  using Msg = std::variant<std::string, Flush>;

  std::mutex mu;
  std::condition_variable can_take;  // the writer waits here
  std::condition_variable can_put;   // flush_wait waits here for room
  std::condition_variable ended_cv;
  std::deque<Msg> queue;
  bool disconnected = false;  // the sending end is gone
  bool writer_ended = false;
  int holds = 0;
  std::atomic<std::uint64_t> dropped{0};
};

namespace {

class LogWriter {
 public:
  LogWriter(fs::path dir, int fd, std::uint64_t size, std::shared_ptr<Channel> ch,
            std::chrono::milliseconds tick)
      : dir_(std::move(dir)), fd_(fd), size_(size), ch_(std::move(ch)), tick_(tick) {
    buf_.reserve(kWriteBufferBytes);
  }

  void run() {
    t_on_writer = true;
    for (;;) {
      auto [msg, got, disconnected] = take();
      if (disconnected) break;
      if (!got) {
        report_dropped();
        flush_if_dirty();
        continue;
      }
      if (auto* line = std::get_if<std::string>(&msg)) {
        write_line(*line);
        if (line->find(kErrorMarker) != std::string::npos) flush_if_dirty();
      } else {
        report_dropped();
        flush_if_dirty();
        std::get<Channel::Flush>(msg)->set_value();
      }
    }
    flush_if_dirty();
    close_file();
    {
      std::lock_guard lk(ch_->mu);
      ch_->writer_ended = true;
      // Whatever still waits in the queue can no longer be written.
      for (auto& m : ch_->queue) {
        if (std::holds_alternative<std::string>(m)) ch_->dropped.fetch_add(1);
      }
      ch_->queue.clear();
    }
    ch_->can_put.notify_all();
    ch_->ended_cv.notify_all();
  }

 private:
  struct Taken {
    Channel::Msg msg;
    bool got = false;
    bool disconnected = false;
  };

  Taken take() {
    std::unique_lock lk(ch_->mu);
    auto deadline = std::chrono::steady_clock::now() + tick_;
    for (;;) {
      if (ch_->holds == 0) {
        if (!ch_->queue.empty()) {
          Taken t{std::move(ch_->queue.front()), true, false};
          ch_->queue.pop_front();
          lk.unlock();
          ch_->can_put.notify_one();
          return t;
        }
        if (ch_->disconnected) return Taken{{}, false, true};
        if (ch_->can_take.wait_until(lk, deadline) == std::cv_status::timeout && ch_->holds == 0 &&
            ch_->queue.empty() && !ch_->disconnected) {
          return Taken{};
        }
      } else {
        // Held by a test: take nothing and do no idle work.
        ch_->can_take.wait(lk);
        deadline = std::chrono::steady_clock::now() + tick_;
      }
    }
  }

  // Writes the whole buffer; on failure the written part leaves the buffer
  // and the rest stays for the next attempt.
  bool flush_buf() {
    std::size_t done = 0;
    const bool ok = kestrun::write_all(fd_, buf_, done).has_value();
    buf_.erase(0, done);
    return ok;
  }

  bool write_all(std::string_view text) { return kestrun::write_all(fd_, text).has_value(); }

  void flush_if_dirty() {
    if (!dirty_ || fd_ < 0) return;
    flush_buf();
    dirty_ = false;
  }

  void close_file() {
    if (fd_ < 0) return;
    flush_buf();
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool open_file() {
    last_open_attempt_ = std::chrono::steady_clock::now();
    fs::path path = dir_ / kAppLogName;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    fd_ = fd;
    buf_.clear();
    return true;
  }

  // Without a file (a reopen after rotation failed), try again at most once
  // per tick, recreating the folder if it was removed.
  bool ensure_file() {
    if (fd_ >= 0) return true;
    if (std::chrono::steady_clock::now() - last_open_attempt_ < tick_) return false;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    return open_file();
  }

  void rotate() {
    flush_if_dirty();
    close_file();
    std::error_code ec;
    fs::remove(dir_ / "app.2.log", ec);
    fs::rename(dir_ / "app.1.log", dir_ / "app.2.log", ec);
    fs::rename(dir_ / kAppLogName, dir_ / "app.1.log", ec);
    size_ = 0;
    open_file();
  }

  void write_line(std::string_view text) {
    const std::uint64_t n = text.size();
    if (fd_ >= 0 && size_ > 0 && size_ + n > kRotateBytes) rotate();
    if (!ensure_file()) {
      // Counted, so the loss shows in the log once the file is back.
      ch_->dropped.fetch_add(1);
      return;
    }
    if (buf_.size() + text.size() > kWriteBufferBytes && !flush_buf()) return;
    if (text.size() >= kWriteBufferBytes) {
      if (!write_all(text)) return;
    } else {
      buf_.append(text);
    }
    size_ += n;
    dirty_ = true;
  }

  void report_dropped() {
    if (ch_->dropped.load() == 0) return;
    if (!ensure_file()) return;  // keep the count until there is a file
    std::uint64_t count = ch_->dropped.exchange(0);
    if (count == 0) return;
    write_line(format_line("warn", "log", "log.dropped", {{"count", count}}));
  }

  fs::path dir_;
  int fd_ = -1;
  std::string buf_;
  std::uint64_t size_ = 0;
  bool dirty_ = false;
  std::shared_ptr<Channel> ch_;
  std::chrono::milliseconds tick_;
  std::chrono::steady_clock::time_point last_open_attempt_{};
};

std::atomic<const LogSink*> g_sink{nullptr};

}  // namespace

Result<std::unique_ptr<LogSink>> LogSink::open(const fs::path& dir, SinkOptions options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": " + kestrun::os_error_text(ec));
  fs::path path = dir / kAppLogName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(path, err));
  }
  auto ch = std::make_shared<Channel>();
  auto writer = std::make_shared<LogWriter>(dir, fd, static_cast<std::uint64_t>(st.st_size), ch,
                                            options.idle_tick);
  try {
    std::thread t([writer] {
      pthread_setname_np(pthread_self(), "logx");
      writer->run();
    });
    t.detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(std::string("logx: ") + kestrun::os_error_text(e.code()));
  }
  return std::unique_ptr<LogSink>(new LogSink(dir, std::move(ch)));
}

LogSink::~LogSink() {
  disconnect();
}

void LogSink::disconnect() const {
  std::unique_lock lk(ch_->mu);
  ch_->disconnected = true;
  ch_->holds = 0;
  ch_->can_take.notify_all();
  if (!t_on_writer) ch_->ended_cv.wait(lk, [&] { return ch_->writer_ended; });
}

void LogSink::try_enqueue(std::string text) const {
  {
    std::lock_guard lk(ch_->mu);
    if (!ch_->writer_ended && ch_->queue.size() < kQueueCapacity) {
      ch_->queue.emplace_back(std::move(text));
      ch_->can_take.notify_one();
      return;
    }
  }
  ch_->dropped.fetch_add(1);
}

bool LogSink::flush_wait(std::chrono::nanoseconds timeout) const {
  // The writer cannot answer itself.
  if (t_on_writer) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto reply = std::make_shared<std::promise<void>>();
  auto answered = reply->get_future();
  {
    std::unique_lock lk(ch_->mu);
    // Waits for room, but never past the deadline.
    if (!ch_->can_put.wait_until(lk, deadline, [&] {
          return ch_->writer_ended || ch_->queue.size() < kQueueCapacity;
        })) {
      return false;
    }
    if (ch_->writer_ended) return false;
    ch_->queue.emplace_back(reply);
    ch_->can_take.notify_one();
  }
  if (answered.wait_until(deadline) != std::future_status::ready) return false;
  try {
    answered.get();
    return true;
  } catch (const std::future_error&) {
    return false;  // the writer ended without answering
  }
}

std::uint64_t LogSink::dropped() const {
  return ch_->dropped.load();
}

LogSink::Hold::Hold(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
  std::lock_guard lk(ch_->mu);
  ++ch_->holds;
}

LogSink::Hold::~Hold() {
  {
    std::lock_guard lk(ch_->mu);
    if (ch_->holds > 0) --ch_->holds;
  }
  ch_->can_take.notify_all();
}

Result<fs::path> default_log_dir() {
  auto state = state_dir();
  if (!state) return fail(state.error());
  return *state / "logs";
}

const LogSink* sink() {
  return g_sink.load(std::memory_order_acquire);
}

bool flush_wait(std::chrono::nanoseconds timeout) {
  const LogSink* s = sink();
  return s && s->flush_wait(timeout);
}

void install_facade();  // panic.cpp

Result<void> install(const fs::path& dir) {
  auto opened = LogSink::open(dir);
  if (!opened) return fail(opened.error());
  const LogSink* expected = nullptr;
  // Lives until the process ends: producers use it without a lock.
  LogSink* raw = opened->release();
  if (!g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    delete raw;  // already installed: this writer ends
    return Ok{};
  }
  install_facade();
  install_terminate_handler();
  install_fatal_signal_handlers(dir);
  return Ok{};
}

namespace testing {
void replace_sink(std::unique_ptr<LogSink> next) {
  if (next) install_facade();
  // Another thread may still be logging through an old sink, so old sinks
  // are kept for the rest of the run; only their writers end.
  static std::mutex mu;
  static auto* retired = new std::vector<const LogSink*>();
  std::lock_guard lk(mu);
  const LogSink* old = g_sink.exchange(next.release(), std::memory_order_acq_rel);
  if (old) {
    old->disconnect();
    retired->push_back(old);
  }
}
}  // namespace testing

}  // namespace kestrun::log
