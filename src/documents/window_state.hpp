// The main window's remembered state: window.json (its maximized state) and
// the transparency preference in state.json, read at start-up and kept
// current by the tracker while the window lives.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::documents::window_mode {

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

}  // namespace kestrun::documents::window_mode
