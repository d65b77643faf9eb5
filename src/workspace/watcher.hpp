// A debounced, recursive file watcher on inotify: one inotify instance and
// one thread per watcher, a watch per folder (folders that appear later are
// added as they appear), renames paired by their cookie, and changes of one
// path held back until that path has been quiet for the debounce time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kestrun::workspace {

namespace fs = std::filesystem;

// Rename is a change of name: one path when only one side of the move lies
// in the watched tree, else the old path then the new one. Any means
// "something changed here, look again" (events were lost).
enum class WatchKind { Any, Access, Create, Modify, Rename, Remove, Other };

struct WatchEvent {
  WatchKind kind;
  std::vector<fs::path> paths;
  bool operator==(const WatchEvent&) const = default;
};

// One debounce result: events in first-seen order, or errors met while
// running (never both).
struct DebounceResult {
  std::vector<WatchEvent> events;
  std::vector<std::string> errors;
};

struct WatchOptions {
  bool recursive = true;
  // Folders below the root with one of these names are not watched (their
  // own entry in the parent still is).
  std::vector<std::string> skip_dir_names{};
  std::chrono::milliseconds debounce{200};
};

class DebouncedWatcher {
 public:
  // Runs on the watcher's thread, one result at a time; returning false
  // stops the watcher (on_self_stop then runs on that thread, once).
  using Handler = std::function<bool(const DebounceResult&)>;

  // Error: the system's error text when inotify cannot be set up.
  static Result<std::unique_ptr<DebouncedWatcher>> create(Handler handler,
                                                          std::function<void()> on_self_stop = {});

  // Watches `root` (made absolute lexically against the working folder) and
  // starts the thread. Once per watcher. Error: the system's error text for
  // the root, or the watch limit being reached.
  Result<void> watch(const fs::path& root, const WatchOptions& options);

  // Tells the thread to end and returns at once; the thread releases the
  // inotify instance when it leaves. Idempotent.
  void stop();
  bool stopped() const;

  // Number of folders watched right after watch() set up.
  std::size_t initial_watch_count() const;

  // Stops.
  ~DebouncedWatcher();
  DebouncedWatcher(const DebouncedWatcher&) = delete;
  DebouncedWatcher& operator=(const DebouncedWatcher&) = delete;

  // Watcher instances (inotify instance and thread) not yet released, in
  // this process; lets tests see that stopped watchers really go away.
  static std::size_t live_instances();

  struct Shared;

 private:
  explicit DebouncedWatcher(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrun::workspace
