// The logging facade's logger and the panic records: fatal assertions,
// uncaught exceptions (std::terminate) and exceptions the command runner
// caught all leave an error line in app.log.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/files/fd_io.hpp"
#include "core/log/log.hpp"

namespace kestrun::log {

namespace {

// Off until install(): the facade then lets info and above through.
std::atomic<int> g_max_level{0};
std::atomic<std::terminate_handler> g_prev_terminate{nullptr};
// Set just before the abort that ends a recorded panic; read by the fatal
// signal handler, so it is a lock-free atomic.
std::atomic<bool> g_panic_recorded{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The test capture: the flag lets the gate stay one relaxed load when none lives.
std::atomic<bool> g_capturing{false};
std::mutex g_capture_mu;  // guards g_capture; held while a record is handed over
testing::FacadeCapture::Record g_capture;

// The checkout's root as the compiler saw it, so locations read "src/x.cpp:12".
constexpr std::string_view kThisFile = __FILE__;
constexpr std::string_view kThisRelative = "core/log/panic.cpp";

std::string_view relative_source(std::string_view file) {
  if (kThisFile.ends_with(kThisRelative)) {
    std::string_view root = kThisFile.substr(0, kThisFile.size() - kThisRelative.size());
    if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  }
  return file;
}

[[noreturn]] void on_terminate() {
  std::string message;
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : "";
    } catch (...) {
    }
  }
  // The throw site is not known here.
  record_panic(message, "?");
  g_panic_recorded.store(true);
  if (auto prev = g_prev_terminate.load()) prev();
  std::abort();
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warn:
      return "warn";
    case Level::info:
      return "info";
    case Level::debug:
      return "debug";
    case Level::trace:
      return "trace";
  }
  return "info";
}

bool LogxLogger::enabled(Level level, std::string_view target) {
  if (target.starts_with("kestrun")) return level <= Level::info;
  return level <= Level::warn;
}

void LogxLogger::log(Level level, std::string_view target, std::string_view text) {
  if (!enabled(level, target)) return;
  const LogSink* s = sink();
  if (!s) return;
  s->try_enqueue(format_line(level_word(level), target, text, nlohmann::json::object()));
}

void LogxLogger::flush() {
  if (sink_set()) flush_wait(std::chrono::seconds(1));
}

bool facade_enabled(Level level, std::string_view target) {
  if (g_capturing.load(std::memory_order_relaxed)) return true;
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
         LogxLogger::enabled(level, target);
}

void facade_log(Level level, std::string_view target, std::string_view text) {
  if (g_capturing.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_capture_mu);
    if (g_capture) g_capture(level, target, text);
  }
  if (static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed))
    LogxLogger::log(level, target, text);
}

namespace testing {
FacadeCapture::FacadeCapture(Record record) {
  std::lock_guard lock(g_capture_mu);
  g_capture = std::move(record);
  g_capturing.store(true, std::memory_order_release);
}
FacadeCapture::~FacadeCapture() {
  std::lock_guard lock(g_capture_mu);
  g_capturing.store(false, std::memory_order_release);
  g_capture = nullptr;
}
}  // namespace testing

bool panic_recorded() {
  return g_panic_recorded.load();
}

void install_facade() {
  g_max_level.store(static_cast<int>(Level::info));
}

std::string current_thread_name() {
  if (gettid() == getpid()) return "main";
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0') return "?";
  // A thread nobody named carries the program's name (at most 15 bytes).
  std::string_view name(buf);
  std::string_view program(program_invocation_short_name);
  if (name == program.substr(0, 15)) return "?";
  return std::string(name);
}

std::string source_location_text(const std::source_location& where) {
  return std::string(relative_source(where.file_name())) + ":" + std::to_string(where.line());
}

void record_panic(std::string_view message, std::string_view location) {
  const LogSink* s = sink();
  if (!s) return;
  // Lines queued before the failure should come first.
  s->flush_wait(std::chrono::milliseconds(500));
  std::string line = format_line("error", "panic", "panic",
                                 {{"error", std::string(message)},
                                  {"location", std::string(location)},
                                  {"thread", current_thread_name()}});
  // Straight to the file: it must land even with a full queue.
  fs::path path = s->app_log_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_all(fd, line);  // a failed write is not ours to report
  ::close(fd);
}

void install_terminate_handler() {
  std::terminate_handler prev = std::set_terminate(on_terminate);
  if (prev != on_terminate) g_prev_terminate.store(prev);
}

}  // namespace kestrun::log

namespace kestrun {

void panic(std::string_view message, std::source_location where) {
  std::string location = log::source_location_text(where);
  log::record_panic(message, location);
  log::g_panic_recorded.store(true);
  std::string thread = log::current_thread_name();
  std::fprintf(stderr, "thread '%s' panicked at %s:\n%.*s\n", thread.c_str(), location.c_str(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrun
