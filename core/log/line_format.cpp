// The line format of the structured log.
#include "core/log/line_format.hpp"

#include <time.h>

#include <array>
#include <cstdio>

#include "core/json/escape.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::log {

// Builds one log line as text, writing the fixed members by hand so that they keep their order and
// letting nlohmann::json serialize the extra fields. format_line supplies the current time to
// format_line_at, which gets its first member from format_timestamp. Each timestamp also hands the
// local UTC offset to remember_utc_offset.
void remember_utc_offset(long seconds);  // fatal_signals.cpp

namespace {

constexpr std::array<std::string_view, 5> kFixedKeys = {"timestamp", "level", "src", "area",
                                                        "message"};

// JSON string escaping with only the mandatory escapes: everything but '"',
// '\\' and controls below 0x20 is written unchanged (DEL and '/' too).
void append_json_string(std::string& out, std::string_view raw) {
  append_json_quoted(out, utf8_lossy(raw));
}

// The key is written unescaped, so it must contain nothing that JSON escapes. No space may follow
// the colon: the writer finds error lines by searching for kErrorMarker, which has this exact
// spacing.
void append_member(std::string& out, std::string_view key, std::string_view value, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  append_json_string(out, value);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero: 0.5 s before the epoch gives 0, corrected here to -1, so
  // the milliseconds come out as 500 and not negative.
  if (secs > since) secs -= seconds(1);  // floor for times before 1970
  const auto millis = duration_cast<milliseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm lt {};
  localtime_r(&tt, &lt);
  long off = lt.tm_gmtoff;
  remember_utc_offset(off);
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that both divisions work on a positive number: -12600 prints as
  // "-03:30".
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
                static_cast<int>(millis), sign, off / 3600, (off % 3600) / 60);
  return buf;
}

std::string format_line_at(std::chrono::system_clock::time_point t, std::string_view level,
                           std::string_view area, std::string_view message, nlohmann::json fields) {
  std::string out;
  out.reserve(128 + area.size() + message.size());
  out.push_back('{');
  append_member(out, "timestamp", format_timestamp(t), true);
  append_member(out, "level", level, false);
  append_member(out, "src", kNativeSrc, false);
  append_member(out, "area", area, false);
  append_member(out, "message", message, false);
  if (fields.is_object()) {
    // Done before the empty check, so fields holding nothing but fixed keys take the plain ending
    // and leave no dangling comma.
    for (auto key : kFixedKeys) fields.erase(std::string(key));
    if (!fields.empty()) {
      // nlohmann::json keeps object keys in byte order, nested objects too.
      std::string rest = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out.push_back(',');
      // Skips the dump's opening brace and reuses its closing one for the whole line: {"pid":7}
      // adds "pid":7} after the comma.
      out.append(rest, 1, std::string::npos);
      out.push_back('\n');
      return out;
    }
  }
  out += "}\n";
  return out;
}

std::string format_line(std::string_view level, std::string_view area, std::string_view message,
                        nlohmann::json fields) {
  return format_line_at(std::chrono::system_clock::now(), level, area, message, std::move(fields));
}

}  // namespace kestrun::log
