// The library's log facade: records with a level, a target and a text. The
// application installs one sink at start-up; until then records are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace kestrun::formats {

// Debug records are for tools and tests; the application's sink drops them.
enum class LogLevel { Debug, Info, Warn };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;

// Replaces the sink (an empty function removes it). The sink may be called from
// any thread, at most one call at a time.
void set_log_sink(LogSink sink);

void write_log(LogLevel level, std::string_view target, std::string_view text);
inline void log_debug(std::string_view target, std::string_view text) {
  write_log(LogLevel::Debug, target, text);
}
inline void log_info(std::string_view target, std::string_view text) {
  write_log(LogLevel::Info, target, text);
}
inline void log_warn(std::string_view target, std::string_view text) {
  write_log(LogLevel::Warn, target, text);
}

}  // namespace kestrun::formats
