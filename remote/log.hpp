// The library's log facade: records with a level, a target and a text. The
// application installs one sink at start-up; until then records are dropped.
#pragma once

#include <functional>
#include <string_view>

namespace kestrun_remote::log {

// Debug records are for tools and tests; the application's sink drops them.
enum class Level { Debug, Info, Warn };

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Replaces the sink (an empty function removes it). The sink may be called from
// any thread, at most one call at a time.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view text);
inline void debug(std::string_view target, std::string_view text) {
  write(Level::Debug, target, text);
}
inline void info(std::string_view target, std::string_view text) {
  write(Level::Info, target, text);
}
inline void warn(std::string_view target, std::string_view text) {
  write(Level::Warn, target, text);
}

}  // namespace kestrun_remote::log
