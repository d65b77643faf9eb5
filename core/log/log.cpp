// The front door of native records.
#include "core/log/log.hpp"

namespace kestrun::log {

void log(std::string_view level, std::string_view area, std::string_view message,
         nlohmann::json fields) {
  const LogSink* s = sink();
  if (!s) return;
  s->try_enqueue(format_line(level, area, message, std::move(fields)));
}

}  // namespace kestrun::log
