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

#include "shell/gtk/app.hpp"
#include "src/result.hpp"

namespace kestrun_lib::window_mode {

namespace fs = std::filesystem;

// Run before the page's own scripts when the window is opaque; the interface
// reads the global.
inline constexpr std::string_view kOpaqueScript = "window.__brelOpaque = true;";

// <state dir>/window.json; none when the state folder cannot be resolved.
std::optional<fs::path> window_file();
// The boolean member `maximized` of the file's object; false on anything else.
bool read_maximized(const std::optional<fs::path>& path);
// The boolean at /prefs/windowTransparent of state.json; false on anything else.
bool read_wanted();
// {"maximized":true} or {"maximized":false}, no line feed.
std::string window_json(bool maximized);

// Keeps window.json in step with the main window. `last_maximized` is swapped
// atomically so two resizes never both save the same change.
class MaximizedTracker {
 public:
  MaximizedTracker(fs::path path, bool maximized) : path_(std::move(path)), last_(maximized) {}
  // A resize: saves when the maximized state changed.
  void resized(bool maximized);
  // A close request: saves whatever the state is.
  void close_requested(bool maximized);
  bool last() const { return last_.load(); }
  const fs::path& path() const { return path_; }

 private:
  void save(bool maximized);
  fs::path path_;
  std::atomic<bool> last_;
};

// Opens "main" from the configuration's declaration; the error is the
// framework's (no such declaration, or the window cannot be built).
Result<void> create_main_window(kestrun_shell::App& app);
// Page-load handler of the main window: after every finished load the GTK
// window is made app-paintable (through a main-thread job).
void on_main_page_load(kestrun_shell::Window& window, kestrun_shell::PageLoad event);
// Window-event handler: Resized and CloseRequested go to the tracker.
void on_main_window_event(MaximizedTracker& tracker, kestrun_shell::Window& window,
                          const kestrun_shell::RunEvent& event);

}  // namespace kestrun_lib::window_mode
