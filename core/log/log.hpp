// The structured JSON-lines log: one line per record in <log dir>/app.log,
// written by a single writer thread ("logx") so that logging never blocks and
// never fails for the caller.
//
// Use from other modules:
//   KLOG_INFO("engine", "engine.spawn", {{"pid", pid}, {"cwd", cwd}});
//   KLOG_WARN("remote", "remote.connect_failed", {{"error", text}});
//   KLOG_ERROR("kestrun_lib::update", "download failed: " + why);   // facade
//   KLOG_AT(log::Level::info, "kestrun_lib", "app.start version=" + v);
// The fields (or the facade text) are only evaluated when they would be
// written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/log/line_format.hpp"
#include "core/result.hpp"

namespace kestrun::log {

namespace fs = std::filesystem;

inline constexpr std::size_t kQueueCapacity = 8192;
inline constexpr std::uint64_t kRotateBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kWriteBufferBytes = 65536;
// A line holding this text is flushed to disk at once.
inline constexpr std::string_view kErrorMarker = "\"level\":\"error\"";
inline constexpr std::string_view kAppLogName = "app.log";

// The front door of every native record. Dropped silently until install();
// never blocks (a full queue drops the line and counts it).
void log(std::string_view level, std::string_view area, std::string_view message,
         nlohmann::json fields = nlohmann::json::object());

// ---- Sink and writer ----------------------------------------------------

struct Channel;  // the queue shared by producers and the writer thread

struct SinkOptions {
  // How long the writer waits for a message before its idle work (dropped
  // report, flush, retry of a failed reopen).
  std::chrono::milliseconds idle_tick{1000};
};

// The handle of one log writer. The process-wide one is set once by
// install() and lives until the process ends.
class LogSink {
 public:
  // Creates the folder, opens app.log for appending and starts the writer
  // thread "logx". The error is "<path>: <system error>".
  static Result<std::unique_ptr<LogSink>> open(const fs::path& dir, SinkOptions options = {});

  // Disconnects the queue; the writer drains what is queued and ends. Waits
  // for that, so a test sink is gone when its destructor returns.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Hands one or more complete lines to the writer without waiting. A full
  // queue or an ended writer drops the text and counts it.
  void try_enqueue(std::string text) const;

  // Asks the writer to write out what is queued and waits for its answer, no
  // longer than `timeout` in all (also while the queue is full). Returns
  // whether the writer answered. Returns false at once on the writer thread.
  bool flush_wait(std::chrono::nanoseconds timeout) const;

  // Ends the writer once it has written what is queued, and waits for that;
  // later lines are dropped and counted.
  void disconnect() const;

  const fs::path& dir() const { return dir_; }
  fs::path app_log_path() const { return dir_ / kAppLogName; }
  std::uint64_t dropped() const;

  // Test hook: while held, the writer takes no message (the queue fills).
  class Hold {
   public:
    explicit Hold(std::shared_ptr<Channel> ch);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<Channel> ch_;
  };
  Hold hold_writer() const { return Hold(ch_); }

 private:
  LogSink(fs::path dir, std::shared_ptr<Channel> ch) : dir_(std::move(dir)), ch_(std::move(ch)) {}
  fs::path dir_;
  std::shared_ptr<Channel> ch_;
};

// <state dir>/logs: where the setup hook puts the log.
Result<fs::path> default_log_dir();

// Opens the sink for `dir`, makes it the process-wide sink and installs the
// facade and the std::terminate handler. Only the first successful call sets
// the sink; later ones discard theirs. Error: "<path>: <system error>".
Result<void> install(const fs::path& dir);

// The process-wide sink, or null before install().
const LogSink* sink();
inline bool sink_set() {
  return sink() != nullptr;
}

// flush_wait on the process-wide sink; false when none is set.
bool flush_wait(std::chrono::nanoseconds timeout);

// ---- Logging facade -----------------------------------------------------

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };
std::string_view level_word(Level level);

// The program's logger for records with a level, a target (module path such
// as "kestrun_lib::window_mode") and a text. Own modules ("kestrun…") pass
// from info, everything else from warn; debug and trace never pass.
struct LogxLogger {
  static bool enabled(Level level, std::string_view target);
  static void log(Level level, std::string_view target, std::string_view text);
  static void flush();
};

// The facade's gate: false before install(), then LogxLogger::enabled under
// a maximum level of info. While a test capture lives, every record passes.
bool facade_enabled(Level level, std::string_view target);

// One facade record past the gate: to the test capture, if one lives, and to
// LogxLogger. Use KLOG_AT, which evaluates the text only when it passes.
void facade_log(Level level, std::string_view target, std::string_view text);

// ---- Panic records ------------------------------------------------------

// The name of the calling thread: "main" for the main thread, "?" for a
// thread that was never named.
std::string current_thread_name();

// "src/x.cpp:12": the file relative to the checkout, a colon and the line.
std::string source_location_text(const std::source_location& where);

// Writes the error record {area "panic", message "panic", error, location,
// thread} straight to app.log (not through the queue), after giving the
// writer up to 500 ms to write out what was queued. Nothing without a sink.
void record_panic(std::string_view message, std::string_view location);

// Makes std::terminate write a panic record for the uncaught exception (its
// what() text) before the previous handler runs. Called by install().
void install_terminate_handler();

// Makes SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write one panic record to
// app.log in `dir` with async-signal-safe calls only: error "fatal signal
// SIGSEGV, address 0x…" (the address of a processor fault), location
// "<program>+0x<offset>" when the fault is in the program's own code (for
// addr2line) else "?", thread, tid. Then the action from before (normally the
// default one) takes the signal: core dump and exit status stay as they were.
// A panic or uncaught exception already recorded is not recorded again by the
// abort that follows it. Called by install(), on the main thread: it alone
// gets a stack for the handler when its own has overflowed.
void install_fatal_signal_handlers(const fs::path& dir);

// Whether a panic record was written by this process (set before the abort
// that follows it, so the abort's signal adds none).
bool panic_recorded();

// ---- Commands -----------------------------------------------------------

inline constexpr std::size_t kAppendLimitBytes = 262144;
inline constexpr std::uint32_t kTailCapBytes = 1048576;

// The interface's already formatted lines (the raw body of the call).
CmdResult<void> log_append(std::string_view raw_body);
// The log folder as text.
CmdResult<std::string> logs_dir();
// The last `max_bytes` (at most 1 MiB) of app.log, or of the newest engine
// log of `engine_pid` in <config_dir>/logs, as a JSON string.
CmdResult<nlohmann::json> log_tail(std::optional<std::uint32_t> engine_pid,
                                   std::uint32_t max_bytes);

// ---- Test hooks ---------------------------------------------------------

namespace testing {
// Replaces the process-wide sink (null: none) and opens the facade. The old sink's writer is
// stopped but the object is kept alive, since other threads may still hold
// it. Tests only.
void replace_sink(std::unique_ptr<LogSink> next);

// While one lives, every facade record, whatever its level (debug included)
// and target, is also handed to `record`, one call at a time, on the logging
// thread. Tests read the records of the code under test through it. At most
// one at a time. Tests only.
class FacadeCapture {
 public:
  using Record = std::function<void(Level, std::string_view target, std::string_view text)>;
  explicit FacadeCapture(Record record);
  ~FacadeCapture();
  FacadeCapture(const FacadeCapture&) = delete;
  FacadeCapture& operator=(const FacadeCapture&) = delete;
};
}  // namespace testing

}  // namespace kestrun::log

namespace kestrun {
// A fatal programming error: writes the panic record, prints the message on
// standard error and aborts.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());
}  // namespace kestrun

// Structured records of the program's own subsystems (area word, dotted key,
// optional JSON object of fields).
#define KLOG_INFO(area, key, ...)                                           \
  do {                                                                      \
    if (::kestrun::log::sink_set())                                         \
      ::kestrun::log::log("info", (area), (key)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define KLOG_WARN(area, key, ...)                                           \
  do {                                                                      \
    if (::kestrun::log::sink_set())                                         \
      ::kestrun::log::log("warn", (area), (key)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
// Facade records: a level, a target (module path) and a text.
#define KLOG_AT(level, target, text)                         \
  do {                                                       \
    if (::kestrun::log::facade_enabled((level), (target)))   \
      ::kestrun::log::facade_log((level), (target), (text)); \
  } while (0)
#define KLOG_ERROR(target, text) KLOG_AT(::kestrun::log::Level::error, target, text)
