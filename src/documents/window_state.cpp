// The GTK-free half of window_mode: window.json and the preference.
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/json/strict_json.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "src/documents/window_state.hpp"

namespace kestrun::documents::window_mode {

namespace {

// A missing file, a failed read and text that does not parse all give nullopt, so callers handle
// them alike and fall back to false.
std::optional<nlohmann::json> read_json(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = strict_json::parse(*bytes, 128);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

}  // namespace

std::optional<fs::path> window_file() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return *dir / "window.json";
}

bool read_maximized(const std::optional<fs::path>& path) {
  if (!path) return false;
  auto v = read_json(*path);
  if (!v || !v->is_object()) return false;
  auto it = v->find("maximized");
  // The type is tested before get<bool>, which throws on a non-boolean; a member holding 1 or
  // "true" therefore reads as false.
  return it != v->end() && it->is_boolean() && it->get<bool>();
}

bool read_wanted() {
  auto file = app_state_file();
  if (!file) return false;
  auto v = read_json(*file);
  if (!v) return false;
  if (!v->is_object()) return false;
  auto prefs = v->find("prefs");
  // Each level must be an object before the search goes down, so a state file of another shape
  // gives false.
  if (prefs == v->end() || !prefs->is_object()) return false;
  auto value = prefs->find("windowTransparent");
  return value != prefs->end() && value->is_boolean() && value->get<bool>();
}

std::string window_json(bool maximized) {
  return maximized ? R"({"maximized":true})" : R"({"maximized":false})";
}

void MaximizedTracker::resized(bool maximized) {
  // exchange returns the previous value: going from false to true saves once, and further resizes
  // while still maximized write nothing.
  if (last_.exchange(maximized) != maximized) save(maximized);
}

// Writes without comparing, so the file exists after a close even if no resize ever changed the
// state.
void MaximizedTracker::close_requested(bool maximized) {
  save(maximized);
}

void MaximizedTracker::save(bool maximized) {
  auto r = write_atomic(path_, window_json(maximized));
  // A failed save is only logged; neither caller learns of it.
  if (!r)
    KLOG_AT(log::Level::warn, "kestrun_lib::window_mode",
            "window.mode.save.failed path=" + utf8_lossy(path_.native()) +
                " error=" + r.error().message());
}

}  // namespace kestrun::documents::window_mode
