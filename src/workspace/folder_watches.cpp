/*
 * Runs folder watches and turns their raw events into messages for the page. fs_watch gives each
 * DebouncedWatcher two callbacks: one passes a debounce result through group_watch_events and
 * sends every group on the channel, the other takes the watcher out of the shared map once it has
 * stopped itself. The map is held by a shared_ptr and reached from the callback by a weak_ptr, so
 * a late self-stop finds nothing to touch after Watchers is gone. The map's mutex guards
 * insertion, removal and self-removal alike.
 */
#include "src/workspace/folder_watches.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/system/random_id.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::workspace {

namespace {

constexpr std::chrono::milliseconds kDebounce{200};
// Given to the watcher as folder names to skip. skipped() tests the same three names on incoming
// events, so the two lists have to change together.
const std::vector<std::string> kSkippedNames = {".git", "node_modules", "target"};

// An unspecific Any counts as "modify". Access and Other have no name, which makes
// group_watch_events drop the event.
std::optional<std::string_view> kind_name(WatchKind kind) {
  switch (kind) {
    case WatchKind::Any:
    case WatchKind::Modify:
      return "modify";
    case WatchKind::Create:
      return "create";
    case WatchKind::Rename:
      return "rename";
    case WatchKind::Remove:
      return "remove";
    case WatchKind::Access:
    case WatchKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

// Components as the usual path parsing gives them: repeated separators and
// "." inside the path dropped, a leading "." of a relative path kept.
std::vector<std::string_view> components(std::string_view p) {
  // "/a//./b/" gives "/", "a", "b", and "./a" gives ".", "a". The views point into `p`, which must
  // outlive them.
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(first && p[0] != '/'))) out.push_back(part);
    if (!part.empty()) first = false;
    i = j + 1;
  }
  return out;
}

bool skipped(const std::filesystem::path& path, const std::vector<std::string_view>& root) {
  auto parts = components(path.native());
  std::size_t from = 0;
  if (parts.size() >= root.size() &&
      std::equal(root.begin(), root.end(), parts.begin(), [](auto a, auto b) { return a == b; })) {
    from = root.size();
  }
  for (std::size_t i = from; i < parts.size(); ++i) {
    const auto part = parts[i];
    if (part == ".git" || part == "node_modules" || part == "target") return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json WatchBatch::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["paths"] = paths;
  return j;
}

std::vector<WatchBatch> group_watch_events(const std::filesystem::path& root,
                                           const std::vector<WatchEvent>& events) {
  const auto root_parts = components(root.native());
  std::vector<WatchBatch> groups;
  // Per group, the texts it holds: a checkout can bring thousands of paths.
  std::vector<std::unordered_set<std::string>> seen;
  for (const auto& ev : events) {
    auto name = kind_name(ev.kind);
    if (!name) continue;
    for (const auto& p : ev.paths) {
      if (skipped(p, root_parts)) continue;
      std::string text = utf8_lossy(p.native());
      std::size_t g = 0;
      while (g < groups.size() && groups[g].kind != *name) ++g;
      if (g == groups.size()) {
        groups.push_back({std::string(*name), {}});
        seen.emplace_back();
      }
      // `seen` runs parallel to `groups` by index. Paths are compared after the lossy conversion,
      // so two that differ only in replaced bytes appear once.
      if (seen[g].insert(text).second) groups[g].paths.push_back(std::move(text));
    }
  }
  return groups;
}

Watchers::Watchers() : map_(std::make_shared<Map>()) {}

Watchers::~Watchers() {
  std::lock_guard lock(map_->mu);
  for (auto& [id, w] : map_->watches) w->stop();
  map_->watches.clear();
}

std::size_t Watchers::size() const {
  std::lock_guard lock(map_->mu);
  return map_->watches.size();
}

CmdResult<nlohmann::ordered_json> fs_watch(Watchers& watchers, const std::string& root,
                                           std::optional<bool> recursive,
                                           kestrun::shell::Channel on_event) {
  // The id is made first so the watch can find its own entry when its page
  // goes away.
  std::string id = uuid_v4();
  std::weak_ptr<Watchers::Map> weak_map = watchers.map_;
  auto handler = [root_copy = std::filesystem::path(root),
                  channel = std::move(on_event)](const DebounceResult& result) {
    // A result that carries errors is skipped whole, events included, and the watch goes on.
    if (!result.errors.empty()) return true;
    for (const auto& batch : group_watch_events(root_copy, result.events)) {
      // A page that is gone (reloaded or closed) never listens again: end
      // the watch instead of keeping its inotify instance and thread.
      // Written as built: Channel::send would sort the keys.
      const std::string text =
          batch.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      if (!channel.send_json_text(text)) return false;
    }
    return true;
  };
  auto on_self_stop = [weak_map, id] {
    if (auto map = weak_map.lock()) {
      // Declared outside the locked block so that the watcher is destroyed only after the mutex is
      // released.
      std::unique_ptr<DebouncedWatcher> gone;
      {
        std::lock_guard lock(map->mu);
        auto it = map->watches.find(id);
        if (it == map->watches.end()) return;
        gone = std::move(it->second);
        map->watches.erase(it);
      }
    }
  };
  auto created = DebouncedWatcher::create(std::move(handler), std::move(on_self_stop));
  if (!created) return fail(CommandError(created.error()));
  auto watcher = std::move(*created);
  WatchOptions options;
  options.recursive = recursive.value_or(true);
  options.skip_dir_names = kSkippedNames;
  options.debounce = kDebounce;
  if (auto r = watcher->watch(root, options); !r) {
    return fail(CommandError(root + ": " + r.error()));
  }
  {
    // The watch already runs here, so it may have stopped before there was an entry for
    // on_self_stop to erase. Inserting it then would leave an entry that nothing but fs_unwatch or
    // the destructor removes.
    std::lock_guard lock(watchers.map_->mu);
    // A watch that already stopped itself (its page went away before this
    // point) is not kept.
    if (!watcher->stopped()) watchers.map_->watches.emplace(id, std::move(watcher));
  }
  nlohmann::ordered_json reply;
  reply["watchId"] = id;
  return reply;
}

CmdResult<void> fs_unwatch(Watchers& watchers, const std::string& watch_id) {
  std::lock_guard lock(watchers.map_->mu);
  auto it = watchers.map_->watches.find(watch_id);
  if (it != watchers.map_->watches.end()) {
    it->second->stop();
    watchers.map_->watches.erase(it);
  }
  return Ok{};
}

}  // namespace kestrun::workspace
