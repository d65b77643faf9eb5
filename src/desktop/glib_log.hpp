#pragma once
// GLib's log records (GTK, GDK, GLib, GIO, WebKit and whatever else logs
// through GLib in this process) reach app.log through the logging facade,
// their log domain as the target, so warnings and criticals of the toolkit
// are kept beside the program's own records.

#include <glib.h>

#include "core/log/log.hpp"

namespace kestrun::desktop {

// The target of records without a log domain.
inline constexpr const char* kGlibDefaultTarget = "glib";

// Installs the process's one GLib log writer; call once, before GTK starts.
// Each record goes to the facade, then to GLib's default writer, which still
// prints it as before and leaves fatal records (G_DEBUG=fatal-criticals,
// g_error) to end the process.
void install_glib_log_writer();

// The facade level of a GLib level: error and critical are "error", warning
// "warn", message and info "info", debug "debug".
log::Level glib_level(GLogLevelFlags flags);

}  // namespace kestrun::desktop
