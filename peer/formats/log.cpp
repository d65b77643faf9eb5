#include "peer/formats/log.hpp"

#include <mutex>

namespace kestrun::formats {

namespace {
std::mutex g_mu;  // guards g_sink; held while a record is handed over
LogSink g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void write_log(LogLevel level, std::string_view target, std::string_view text) {
  std::lock_guard lock(g_mu);
  if (g_sink) g_sink(level, target, text);
}

}  // namespace kestrun::formats
