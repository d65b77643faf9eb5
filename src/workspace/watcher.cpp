#include "src/workspace/watcher.hpp"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/system/os_error.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::workspace {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> g_live{0};

constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// Past this many distinct pending changes the rest is dropped and the root
// is reported as changed instead, so a flood cannot grow memory unbounded.
constexpr std::size_t kMaxPending = 50000;
// An unpaired move-from waits this long for its move-to before it counts as
// a move out of the tree.
constexpr auto kMovePairWait = std::chrono::milliseconds(5);

fs::path absolute_lexical(const fs::path& p) {
  fs::path a = p;
  if (!p.is_absolute()) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) a = cwd / p;
  }
  fs::path out;
  for (const auto& c : a) {
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

bool is_at_or_below(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/' || base == "/";
}

std::string limit_error(int err) {
  if (err == ENOSPC) {
    return "limite de pastas observadas do sistema atingido (fs.inotify.max_user_watches): " +
           os_error_text(err);
  }
  if (err == EMFILE) {
    return "limite de observadores do sistema atingido (fs.inotify.max_user_instances): " +
           os_error_text(err);
  }
  return os_error_text(err);
}

// Changes held until each of their paths has been quiet for the debounce
// time. The same change of the same paths is kept once, at its first place.
class Debouncer {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  // False when the change was dropped because too much is pending.
  bool add(WatchKind kind, std::vector<fs::path> paths, Clock::time_point now, bool force = false) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
    for (const auto& p : paths) {
      key.push_back('\0');
      key += p.native();
    }
    bool known = keys_.contains(key);
    if (!known && !force && entries_.size() >= kMaxPending) return false;
    for (const auto& p : paths) {
      auto& info = paths_[p.native()];
      info.last = now;
      if (!known) ++info.refs;
    }
    if (!known) {
      keys_.insert(key);
      entries_.push_back({WatchEvent{kind, std::move(paths)}, std::move(key)});
    }
    return true;
  }

  std::vector<WatchEvent> take_ready(Clock::time_point now, Clock::duration debounce) {
    std::vector<WatchEvent> ready;
    std::vector<Entry> rest;
    for (auto& e : entries_) {
      bool quiet = true;
      for (const auto& p : e.event.paths) {
        if (now - paths_[p.native()].last < debounce) {
          quiet = false;
          break;
        }
      }
      if (!quiet) {
        rest.push_back(std::move(e));
        continue;
      }
      keys_.erase(e.key);
      for (const auto& p : e.event.paths) {
        auto it = paths_.find(p.native());
        if (it != paths_.end() && --it->second.refs <= 0) paths_.erase(it);
      }
      ready.push_back(std::move(e.event));
    }
    entries_ = std::move(rest);
    return ready;
  }

 private:
  struct Entry {
    WatchEvent event;
    std::string key;
  };
  struct PathInfo {
    Clock::time_point last{};
    int refs = 0;
  };
  std::vector<Entry> entries_;
  std::unordered_set<std::string> keys_;
  std::unordered_map<std::string, PathInfo> paths_;
};

}  // namespace

struct DebouncedWatcher::Shared {
  Shared(UniqueFd ino, UniqueFd wake, Handler h, std::function<void()> self_stop)
      : inotify(std::move(ino)),
        stop_fd(std::move(wake)),
        handler(std::move(h)),
        on_self_stop(std::move(self_stop)) {
    ++g_live;
  }
  ~Shared() { --g_live; }

  UniqueFd inotify;
  UniqueFd stop_fd;
  Handler handler;
  std::function<void()> on_self_stop;
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};

  // Set up by watch() before the thread starts; owned by the thread after.
  fs::path root;
  WatchOptions options;
  int root_wd = -1;
  std::size_t initial_count = 0;
  std::unordered_map<int, fs::path> dirs;
  std::unordered_set<std::string> skip;
  Debouncer debouncer;
  std::vector<std::string> errors;
  struct PendingMove {
    uint32_t cookie;
    fs::path from;
    bool is_dir;
    Clock::time_point at;
  };
  std::optional<PendingMove> pending_move;

  void signal_stop() {
    stopped.store(true);
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd.get(), &one, sizeof one);
  }

  void add(WatchKind kind, std::vector<fs::path> paths, Clock::time_point now) {
    if (!debouncer.add(kind, std::move(paths), now)) {
      debouncer.add(WatchKind::Any, {root}, now, /*force=*/true);
    }
  }

  bool skipped_name(const std::string& name) const { return skip.contains(name); }

  // Watches `dir` and, when recursive, every folder below it that is not
  // skipped. With `report`, what is found inside counts as created (it
  // appeared before its folder's watch existed). Returns the error that
  // must end the walk (the watch limit), else 0.
  int add_tree(const fs::path& dir, bool report, Clock::time_point now) {
    std::vector<fs::path> stack{dir};
    while (!stack.empty()) {
      fs::path d = std::move(stack.back());
      stack.pop_back();
      int wd =
          ::inotify_add_watch(inotify.get(), d.c_str(), kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd < 0) {
        if (errno == ENOSPC || errno == ENOMEM) return errno;
        continue;  // gone already, or not readable: nothing to watch
      }
      dirs[wd] = d;
      DIR* h = ::opendir(d.c_str());
      if (!h) continue;
      while (dirent* ent = ::readdir(h)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        fs::path child = d / ent->d_name;
        if (report) add(WatchKind::Create, {child}, now);
        bool is_dir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir && options.recursive && !skipped_name(std::string(name))) {
          stack.push_back(std::move(child));
        }
      }
      ::closedir(h);
    }
    return 0;
  }

  void add_tree_running(const fs::path& dir, bool report, Clock::time_point now) {
    if (int err = add_tree(dir, report, now))
      errors.push_back(dir.string() + ": " + limit_error(err));
  }

  void forget_tree(const fs::path& dir) {
    const std::string base = dir.native();
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->first != root_wd && is_at_or_below(it->second.native(), base)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rebase_tree(const fs::path& from, const fs::path& to) {
    const std::string base = from.native();
    for (auto& [wd, p] : dirs) {
      if (wd == root_wd || !is_at_or_below(p.native(), base)) continue;
      p = p.native().size() == base.size() ? to : to / p.lexically_relative(from);
    }
  }

  void flush_move(Clock::time_point now) {
    if (!pending_move) return;
    auto m = std::move(*pending_move);
    pending_move.reset();
    add(WatchKind::Rename, {m.from}, now);
    if (m.is_dir) forget_tree(m.from);
  }

  // Watches every folder below the root that is not skipped (the root's own
  // watch is made apart: it may be reached through a link).
  int add_below_root(Clock::time_point now) {
    DIR* h = ::opendir(root.c_str());
    if (!h) return 0;
    std::vector<fs::path> subdirs;
    while (dirent* ent = ::readdir(h)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == ".." || skipped_name(std::string(name))) continue;
      fs::path child = root / ent->d_name;
      bool is_dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st;
        is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(std::move(child));
    }
    ::closedir(h);
    for (const auto& d : subdirs) {
      if (int err = add_tree(d, false, now)) return err;
    }
    return 0;
  }

  void rescan(Clock::time_point now) {
    // Lost events may have hidden new folders; watching one twice is harmless.
    if (int err = add_below_root(now)) errors.push_back(root.string() + ": " + limit_error(err));
  }

  void handle(const inotify_event* e, Clock::time_point now) {
    if (e->mask & IN_Q_OVERFLOW) {
      flush_move(now);
      add(WatchKind::Any, {root}, now);
      if (options.recursive) rescan(now);
      return;
    }
    auto it = dirs.find(e->wd);
    if (e->mask & IN_IGNORED) {
      if (it != dirs.end()) dirs.erase(it);
      return;
    }
    if (it == dirs.end()) return;
    const bool named = e->len > 0 && e->name[0] != '\0';
    fs::path path = named ? it->second / e->name : it->second;
    const bool is_dir = e->mask & IN_ISDIR;
    const bool watch_subtree = is_dir && options.recursive && named && !skipped_name(e->name);

    if (pending_move && !((e->mask & IN_MOVED_TO) && e->cookie == pending_move->cookie)) {
      flush_move(now);
    }
    if (e->mask & IN_MOVED_FROM) {
      pending_move = PendingMove{e->cookie, std::move(path), is_dir, now};
      return;
    }
    if (e->mask & IN_MOVED_TO) {
      if (pending_move) {
        auto from = std::move(pending_move->from);
        pending_move.reset();
        if (is_dir) {
          rebase_tree(from, path);
          // A folder renamed to a skipped name stops being watched inside,
          // one renamed from a skipped name starts.
          if (!watch_subtree) {
            forget_tree(path);
          } else {
            add_tree_running(path, false, now);
          }
        }
        add(WatchKind::Rename, {std::move(from), std::move(path)}, now);
      } else {
        if (watch_subtree) add_tree_running(path, false, now);
        add(WatchKind::Rename, {std::move(path)}, now);
      }
      return;
    }
    if (e->mask & IN_CREATE) {
      add(WatchKind::Create, {path}, now);
      if (watch_subtree) add_tree_running(path, true, now);
      return;
    }
    if (e->mask & (IN_MODIFY | IN_ATTRIB)) {
      add(WatchKind::Modify, {std::move(path)}, now);
      return;
    }
    if (e->mask & IN_DELETE) {
      add(WatchKind::Remove, {std::move(path)}, now);
      return;
    }
    // A folder below the root is reported by its parent; only the root's
    // own removal or move is news.
    if ((e->mask & IN_DELETE_SELF) && e->wd == root_wd) {
      add(WatchKind::Remove, {root}, now);
    } else if ((e->mask & IN_MOVE_SELF) && e->wd == root_wd) {
      add(WatchKind::Rename, {root}, now);
    }
  }

  // False when the inotify descriptor failed for good.
  bool drain() {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return false;
      auto now = Clock::now();
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        handle(e, now);
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  // Delivers a result; false when the watcher must stop.
  bool deliver(const DebounceResult& r) {
    try {
      return handler(r);
    } catch (...) {
      return true;  // a failing handler loses this batch, not the watch
    }
  }

  bool idle() const { return debouncer.empty() && !pending_move && errors.empty(); }

  // One thread reads the kernel's notifications and, while anything is
  // pending, looks every quarter of the debounce time for settled changes;
  // an idle watch sleeps in poll() without waking.
  void run() {
    const auto tick = std::max<Clock::duration>(options.debounce / 4, std::chrono::milliseconds(1));
    auto next_tick = Clock::now() + tick;
    while (!stopped.load()) {
      const bool was_idle = idle();
      int timeout = -1;
      if (!was_idle) {
        auto left = next_tick - Clock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout = static_cast<int>(std::max<long long>(ms, 0));
      }
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, timeout);
      if (stopped.load()) break;
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (fds[1].revents & POLLIN)) break;
      if (r > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
        if (!drain()) break;
        if (was_idle) next_tick = Clock::now() + tick;
      }
      auto now = Clock::now();
      if (idle() || now < next_tick) continue;
      next_tick = now + tick;
      if (pending_move && now - pending_move->at >= kMovePairWait) flush_move(now);
      if (!errors.empty()) {
        DebounceResult er;
        er.errors = std::exchange(errors, {});
        if (!deliver(er)) {
          self_stop();
          break;
        }
      }
      auto ready = debouncer.take_ready(now, options.debounce);
      if (ready.empty()) continue;
      DebounceResult res;
      res.events = std::move(ready);
      if (!deliver(res)) {
        self_stop();
        break;
      }
    }
  }

  void self_stop() {
    stopped.store(true);
    if (on_self_stop) on_self_stop();
  }
};

DebouncedWatcher::DebouncedWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

DebouncedWatcher::~DebouncedWatcher() {
  stop();
}

Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(
    Handler handler, std::function<void()> on_self_stop) {
  UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino) return fail(limit_error(errno));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(os_error_text(errno));
  auto shared = std::make_shared<Shared>(std::move(ino), std::move(wake), std::move(handler),
                                         std::move(on_self_stop));
  return std::unique_ptr<DebouncedWatcher>(new DebouncedWatcher(std::move(shared)));
}

Result<void> DebouncedWatcher::watch(const fs::path& root, const WatchOptions& options) {
  auto& s = *shared_;
  if (s.started.exchange(true)) return fail("o observador já está em uso");
  s.root = absolute_lexical(root);
  s.options = options;
  s.skip = {options.skip_dir_names.begin(), options.skip_dir_names.end()};
  // The root itself may be a link to the folder the caller means.
  int wd = ::inotify_add_watch(s.inotify.get(), s.root.c_str(), kEventMask);
  if (wd < 0) return fail(limit_error(errno));
  s.root_wd = wd;
  s.dirs[wd] = s.root;
  if (options.recursive) {
    if (int err = s.add_below_root(Clock::now())) return fail(limit_error(err));
  }
  s.initial_count = s.dirs.size();
  try {
    std::thread([keep = shared_] { keep->run(); }).detach();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code().value()));
  }
  return {};
}

void DebouncedWatcher::stop() {
  if (shared_) shared_->signal_stop();
}

bool DebouncedWatcher::stopped() const {
  return shared_->stopped.load();
}

std::size_t DebouncedWatcher::initial_watch_count() const {
  return shared_->initial_count;
}

std::size_t DebouncedWatcher::live_instances() {
  return g_live.load();
}

}  // namespace kestrun::workspace
