// Watching folders for the interface: fs_watch starts a debounced watch and
// pushes each settled batch of changes, one message per kind, on the page's
// channel; fs_unwatch ends it. Watches live in the managed state Watchers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/workspace/watcher.hpp"

namespace kestrun::workspace {

// One message on a watch's channel: {kind, paths}, keys in that order.
struct WatchBatch {
  std::string kind;  // "create", "modify", "rename" or "remove"
  std::vector<std::string> paths;
  nlohmann::ordered_json to_json() const;
  bool operator==(const WatchBatch&) const = default;
};

// Turns one debounce result's events into messages: kinds mapped, paths
// below ".git", "node_modules" or "target" under `root` (as the caller gave
// it) dropped, one group per kind in first-seen order, no path twice.
std::vector<WatchBatch> group_watch_events(const std::filesystem::path& root,
                                           const std::vector<WatchEvent>& events);

// The running watches by id. Lock order: the map's mutex, then nothing; a
// watcher's thread takes it only to remove its own entry, never while
// holding anything else.
class Watchers {
 public:
  Watchers();
  // Stops every watch.
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  std::size_t size() const;

  struct Map {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::unique_ptr<DebouncedWatcher>> watches;
  };

 private:
  friend CmdResult<nlohmann::ordered_json> fs_watch(Watchers&, const std::string&,
                                                    std::optional<bool>, kestrun::shell::Channel);
  friend CmdResult<void> fs_unwatch(Watchers&, const std::string&);
  std::shared_ptr<Map> map_;
};

// {watchId}. `recursive` absent or null counts as true. Errors: the
// watcher's error text, or "{root}: {error}" when the root cannot be watched.
CmdResult<nlohmann::ordered_json> fs_watch(Watchers& watchers, const std::string& root,
                                           std::optional<bool> recursive,
                                           kestrun::shell::Channel on_event);

// Ends the watch; an unknown id is not an error. Does not wait for the
// watch's thread.
CmdResult<void> fs_unwatch(Watchers& watchers, const std::string& watch_id);

}  // namespace kestrun::workspace
