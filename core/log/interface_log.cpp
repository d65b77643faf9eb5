// The log commands of the interface: appending its own lines, the log folder
// and the tail of the application's or an agent process's log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::log {

namespace {

// Passes the interface's finished lines to the log's writer queue, and reads log files back
// through descriptors of its own. The app log is read only after the writer was asked to flush,
// since recent lines may still sit in its queue or buffer. Engine logs are found by file name and
// modification time, which needs no sink. Failures come back as CommandError values.
constexpr const char* kNotStarted = "log não iniciado";

CommandError io_error(const fs::path& path, int err) {
  return CommandError(utf8_lossy(path.string()) + ": " + os_error_text(err));
}

CmdResult<std::string> read_tail(const fs::path& path, std::uint32_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(io_error(path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error(path, errno));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, kTailCapBytes);
  // A 5000-byte file with a limit of 1000 is read from offset 4000. A file shorter than the limit
  // is read from 0, as the unsigned subtraction would wrap.
  const std::uint64_t start = length >= limit ? length - limit : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
    return fail(io_error(path, errno));
  // Bytes appended since the length was read come along too.
  std::string bytes;
  bytes.reserve(static_cast<size_t>(limit));
  if (auto read = read_to_end(fd.get(), bytes); !read) return fail(io_error(path, read.error()));
  // Decoded before the cut below, so a character split by the start offset is replaced and then
  // goes away with the partial first line. If there is no newline at all, the fragment is kept.
  std::string text = utf8_lossy(bytes);
  if (length > limit) {
    // Reading began inside the file: start at the first whole line.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

// The newest "brel.*.<pid>.log" in <config_dir>/logs; among equal times the
// one listed later.
std::optional<fs::path> newest_engine_log(std::uint32_t pid) {
  const fs::path dir = config_dir() / "logs";
  // The leading dot makes the whole number match: pid 12 gives ".12.log", which "brel.a.112.log"
  // does not end with.
  const std::string suffix = "." + std::to_string(pid) + ".log";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  bool best_has_time = false;
  struct timespec best_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway through ends the scan but keeps the best match so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!utf8_valid(name) || !name.starts_with("brel.") || !name.ends_with(suffix)) continue;
    struct stat st {};
    // A file whose lstat fails stays a candidate, ranked below those with a time.
    const bool has_time = ::lstat(it->path().c_str(), &st) == 0;
    bool take = false;
    if (!best) {
      take = true;
    } else if (has_time && !best_has_time) {
      take = true;
    } else if (has_time == best_has_time) {
      take = !has_time || st.st_mtim.tv_sec > best_time.tv_sec ||
             (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec >= best_time.tv_nsec);
    }
    if (take) {
      best = it->path();
      best_has_time = has_time;
      if (has_time) best_time = st.st_mtim;
    }
  }
  return best;
}

}  // namespace

CmdResult<void> log_append(std::string_view raw_body) {
  if (raw_body.size() > kAppendLimitBytes) {
    return fail(
        CommandError("lote de log grande demais (" + std::to_string(raw_body.size()) + " bytes)"));
  }
  if (!utf8_valid(raw_body)) return fail(CommandError("lote de log não é UTF-8"));
  const LogSink* s = sink();
  // Before the log exists the lines are dropped; the call still succeeds.
  if (!s) return Ok{};
  std::string text(raw_body);
  // The writer adds no line ends, so without this the next record would continue the batch's last
  // line.
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  // A full queue drops the whole batch as one message; the caller still gets Ok.
  s->try_enqueue(std::move(text));
  return Ok{};
}

CmdResult<std::string> logs_dir() {
  const LogSink* s = sink();
  if (!s) return fail(CommandError(kNotStarted));
  return utf8_lossy(s->dir().string());
}

CmdResult<nlohmann::json> log_tail(std::optional<std::uint32_t> engine_pid,
                                   std::uint32_t max_bytes) {
  fs::path file;
  if (!engine_pid) {
    const LogSink* s = sink();
    if (!s) return fail(CommandError(kNotStarted));
    // The result is ignored: after a timeout the tail is still read, perhaps without the newest
    // lines.
    s->flush_wait(std::chrono::seconds(1));
    file = s->app_log_path();
  } else {
    auto chosen = newest_engine_log(*engine_pid);
    if (!chosen) {
      return fail(
          CommandError("nenhum log do motor para o processo " + std::to_string(*engine_pid)));
    }
    file = std::move(*chosen);
  }
  auto text = read_tail(file, max_bytes);
  if (!text) return fail(std::move(text).error());
  return nlohmann::json(std::move(*text));
}

}  // namespace kestrun::log
