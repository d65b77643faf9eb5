#include "src/desktop/glib_log.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kestrun::desktop {

namespace {

std::string_view field_text(const GLogField& field) {
  if (!field.value) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, field.length);
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                   gpointer user_data) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = field_text(fields[i]);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = field_text(fields[i]);
  }
  const log::Level level = glib_level(flags);
  const std::string_view target = domain.empty() ? kGlibDefaultTarget : domain;
  KLOG_AT(level, target, message);
  // A critical or an error may end the process as soon as this returns
  // (fatal criticals, g_error): its line must be in the file first.
  if (level == log::Level::error) (void)log::flush_wait(std::chrono::milliseconds(500));
  return g_log_writer_default(flags, fields, count, user_data);
}

}  // namespace

log::Level glib_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

void install_glib_log_writer() {
  // GLib refuses a second writer (with a fatal error).
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_glib_record, nullptr, nullptr); });
}

}  // namespace kestrun::desktop
