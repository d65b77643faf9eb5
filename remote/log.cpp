#include "remote/log.hpp"

#include <mutex>

namespace kestrun_remote::log {

namespace {
std::mutex g_mu;  // guards g_sink; held while a record is handed over
Sink g_sink;
}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view text) {
  std::lock_guard lock(g_mu);
  if (g_sink) g_sink(level, target, text);
}

}  // namespace kestrun_remote::log
