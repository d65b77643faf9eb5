// The main window: opened by the setup hook from its declaration, opaque or
// transparent by the user's preference (state.json), at its remembered
// maximized state (window.json), which it keeps current while it lives.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/gtk/app.hpp"
#include "src/documents/window_state.hpp"

namespace kestrun::desktop::window_mode {

// Opens "main" from the configuration's declaration; the error is the
// framework's (no such declaration, or the window cannot be built).
Result<void> create_main_window(kestrun::shell::App& app);
// Page-load handler of the main window: after every finished load the GTK
// window is made app-paintable (through a main-thread job).
void on_main_page_load(kestrun::shell::Window& window, kestrun::shell::PageLoad event);
// Window-event handler: Resized and CloseRequested go to the tracker.
void on_main_window_event(documents::window_mode::MaximizedTracker& tracker,
                          kestrun::shell::Window& window, const kestrun::shell::RunEvent& event);

}  // namespace kestrun::desktop::window_mode
