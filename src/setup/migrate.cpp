/*
 * Renames the old dot folder in the home folder and leaves a link at its old name, then copies the
 * old application-data folder beside itself under the new name and corrects the paths stored in
 * its state.json. migrate_legacy_data drives these steps in that order, because the rewrite
 * depends on whether the new dot folder exists by then. The copy is built in a staging folder and
 * put in place by one rename, and the old data folder is left as it was. Failures become values in
 * the MigrationReport, which the last two functions turn into text for the log.
 */
#include "src/setup/migrate.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::setup {

namespace {

constexpr const char* kNewDot = ".kestrun";
constexpr const char* kOldDot = ".brel-app";
constexpr const char* kNewData = "dev.kestrun.desktop";
constexpr const char* kOldData = "dev.brelapp.desktop";
// Compared with the exact name at every depth of the copy, and only for folders: a regular file
// called "Cache" is still copied.
constexpr std::array<std::string_view, 5> kCacheFolders = {"Cache", "GPUCache", "Code Cache",
                                                           "WebKitCache", "CacheStorage"};

std::error_code sys_error(int err) {
  return {err, std::system_category()};
}
std::string shown(const fs::path& p) {
  return utf8_lossy(p.native());
}
std::string err_text(int err) {
  return os_error_text(err);
}

// Counts every failure but keeps the text of the first one only, so a tree with thousands of
// unreadable files still gives a short report.
void count_failure(CopyStats& stats, const fs::path& path, int err) {
  ++stats.errors;
  if (!stats.first_error) stats.first_error = shown(path) + ": " + err_text(err);
}

// Removes everything below the open folder `dir`, never following a link:
// a name is opened as a folder only with O_NOFOLLOW, anything else unlinked.
int remove_contents(int dir) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; `dir` stays open for the openat and unlinkat calls below and still belongs to the
  // caller.
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return e;
  }
  int result = 0;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno) result = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Some file systems report no entry type, so DT_UNKNOWN is tried as a folder first and falls
    // through to the plain unlink when the open shows it is none.
    if (ent->d_type == DT_DIR || ent->d_type == DT_UNKNOWN) {
      int sub = ::openat(dir, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        int e = remove_contents(sub);
        ::close(sub);
        if (e) {
          // The first failure ends the whole removal and is passed up through each level; what was
          // already deleted stays deleted.
          result = e;
          break;
        }
        if (::unlinkat(dir, ent->d_name, AT_REMOVEDIR) != 0) {
          result = errno;
          break;
        }
        continue;
      }
      // These two errors mean "not a folder" or "a symbolic link", which unlinkat below removes by
      // name. Any other error, such as a missing permission, is a real failure.
      if (errno != ENOTDIR && errno != ELOOP) {
        result = errno;
        break;
      }
    }
    if (::unlinkat(dir, ent->d_name, 0) != 0 && errno != ENOENT) {
      result = errno;
      break;
    }
  }
  ::closedir(d);
  return result;
}

// Copies one regular file's content and permission bits.
int copy_regular_file(const fs::path& src, const fs::path& dst) {
  // Never waits on a FIFO that took the file's place since it was listed.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return errno;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // is read below.
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  mode_t mode = st.st_mode & 07777;
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return errno;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
      return w.error();
  }
  // The umask may have removed bits when the file was created: with umask 022, a source of mode
  // 0666 is created as 0644, and this call brings back 0666.
  if (::fchmod(out.get(), mode) != 0) return errno;
  return 0;
}

// Works on the state.json in the new data folder, so it must run after migrate_data_dir. With the
// home folder /home/u, the value "/home/u/.brel-app/x" becomes "/home/u/.kestrun/x".
StateRewriteOutcome rewrite_state(const fs::path& base, const fs::path& home) {
  StateRewriteOutcome out;
  fs::path file = base / kNewData / "state.json";
  auto bytes = read_whole_file(file);
  if (!bytes) {
    if (bytes.error() == ENOENT) {
      out.kind = StateRewriteOutcome::Kind::Absent;
    } else {
      out.kind = StateRewriteOutcome::Kind::Failed;
      out.reason = err_text(bytes.error());
    }
    return out;
  }
  // Bounded nesting: the rewrite below walks the value recursively.
  auto parsed = strict_json::parse(*bytes, 128);
  if (!parsed) {
    out.kind = StateRewriteOutcome::Kind::Invalid;
    out.reason = parsed.error();
    return out;
  }
  nlohmann::json value = std::move(parsed->value);
  std::uint64_t n = rewrite_path_prefix(value, shown(home / kOldDot), shown(home / kNewDot));
  // Without a match the file is not written at all, so its formatting and timestamps stay
  // untouched.
  if (n == 0) {
    out.kind = StateRewriteOutcome::Kind::Unchanged;
    return out;
  }
  auto written = write_atomic(file, value.dump());
  if (!written) {
    out.kind = StateRewriteOutcome::Kind::Failed;
    out.reason = os_error_text(written.error());
    return out;
  }
  out.kind = StateRewriteOutcome::Kind::Rewritten;
  out.count = n;
  return out;
}

// Fills the copy counters of `report` and returns the outcome, which the caller stores. Any folder
// already at the new name wins, so existing data is never merged or overwritten.
MigrationOutcome migrate_data_dir(const fs::path& base, DataDirReport& report) {
  fs::path fresh = base / kNewData;
  fs::path old = base / kOldData;
  if (exists_not_following(fresh)) return MigrationOutcome::already();
  struct stat st {};
  // stat follows links, so an old data folder that is itself a link to a folder is copied too;
  // migrate_home_dir uses lstat and refuses such a link.
  if (::stat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MigrationOutcome::nothing();

  // Staging lies in the same parent so that the final rename can be a single step. The process id,
  // as in "dev.kestrun.desktop.migrating.4211", keeps two running instances apart, and a leftover
  // of the same name is removed first.
  fs::path staging = base / (std::string(kNewData) + ".migrating." + std::to_string(::getpid()));
  if (auto removed = remove_path(staging); !removed) {
    return MigrationOutcome::failed(shown(staging) + ": " + os_error_text(removed.error()));
  }
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return MigrationOutcome::failed(shown(staging) + ": " + err_text(errno));
  }
  CopyStats stats;
  // Single failures do not stop the migration: the folder still moves into place and the outcome
  // is Migrated, with the failures visible only in the counters.
  copy_tree(old, staging, stats);
  report.copied = stats.copied;
  report.errors = stats.errors;
  report.first_error = stats.first_error;
  if (::rename(staging.c_str(), fresh.c_str()) == 0) return MigrationOutcome::migrated();
  // Saved before the clean-up, whose system calls may change errno.
  int e = errno;
  (void)remove_path(staging);
  // Another instance may have put its own copy in place meanwhile, which makes the rename onto a
  // non-empty folder fail; that counts as already migrated, not as a failure.
  if (exists_not_following(fresh)) return MigrationOutcome::already();
  return MigrationOutcome::failed("rename " + shown(staging) + ": " + err_text(e));
}

}  // namespace

std::string MigrationOutcome::name() const {
  switch (kind) {
    case Kind::Migrated:
      return "migrated";
    case Kind::Already:
      return "already";
    case Kind::NothingToMigrate:
      return "nothing_to_migrate";
    case Kind::Failed:
      return "failed";
    case Kind::Reverted:
      return "reverted";
  }
  return {};
}

std::string StateRewriteOutcome::name() const {
  switch (kind) {
    case Kind::Rewritten:
      return "rewritten state_paths=" + std::to_string(count);
    case Kind::Unchanged:
      return "unchanged";
    case Kind::Absent:
      return "absent";
    case Kind::Invalid:
      return "invalid";
    case Kind::Failed:
      return "failed";
  }
  return {};
}

// Looks at the path with lstat, so a link is unlinked itself and its target is left alone. A
// folder is emptied through its open descriptor and then removed, since rmdir accepts only an
// empty one.
Result<void, std::error_code> remove_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(sys_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno));
    return {};
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(sys_error(errno));
  if (int e = remove_contents(dir.get())) return fail(sys_error(e));
  dir.reset();
  if (::rmdir(path.c_str()) != 0) return fail(sys_error(errno));
  return {};
}

// Calls itself for each sub-folder after creating it. Only files and links count as copied: a
// folder holding two files and one link adds 3, not 4.
void copy_tree(const fs::path& source, const fs::path& destination, CopyStats& stats) {
  DIR* d = ::opendir(source.c_str());
  if (!d) {
    count_failure(stats, source, errno);
    return;
  }
  while (true) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      // A listing that breaks off counts as one error for this folder; the entries copied before
      // it stay.
      if (errno) count_failure(stats, source, errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    fs::path src = source / ent->d_name;
    fs::path dst = destination / ent->d_name;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(src.c_str(), &st) != 0) {
        count_failure(stats, src, errno);
        continue;
      }
      // Every kind other than folder, file and link is mapped to DT_FIFO, which no branch below
      // handles, so it is passed over.
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_FIFO;
    }
    if (type == DT_DIR) {
      if (std::find(kCacheFolders.begin(), kCacheFolders.end(), name) != kCacheFolders.end()) {
        continue;
      }
      // A folder that cannot be created costs its whole subtree but counts as one error. Its
      // permissions come from 0777 and the umask, not from the source; only regular files keep
      // their mode.
      if (::mkdir(dst.c_str(), 0777) != 0) {
        count_failure(stats, src, errno);
        continue;
      }
      copy_tree(src, dst, stats);
    } else if (type == DT_REG) {
      if (int e = copy_regular_file(src, dst)) {
        count_failure(stats, src, e);
      } else {
        ++stats.copied;
      }
    } else if (type == DT_LNK) {
      std::string target(4096, '\0');
      ssize_t n;
      while (true) {
        n = ::readlink(src.c_str(), target.data(), target.size());
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete. The buffer then doubles, from 4096 to 8192 and so on, until there is room to
        // spare.
        if (n < 0 || static_cast<size_t>(n) < target.size()) break;
        target.resize(target.size() * 2);
      }
      if (n < 0) {
        count_failure(stats, src, errno);
        continue;
      }
      target.resize(static_cast<size_t>(n));
      // The target text is used unchanged, so a relative link resolves from its new place, while
      // an absolute link into the old folder keeps pointing there.
      if (::symlink(target.c_str(), dst.c_str()) != 0) {
        count_failure(stats, src, errno);
        continue;
      }
      ++stats.copied;
    }
    // pipes, sockets and devices: neither copied nor counted
  }
  ::closedir(d);
}

// Descends through objects and arrays and edits strings in place. The recursion goes as deep as
// the value, so callers need to bound the nesting, as rewrite_state does when parsing.
std::uint64_t rewrite_path_prefix(nlohmann::json& value, const std::string& old_prefix,
                                  const std::string& new_prefix) {
  if (value.is_object() || value.is_array()) {
    std::uint64_t n = 0;
    for (auto& v : value) n += rewrite_path_prefix(v, old_prefix, new_prefix);
    return n;
  }
  if (!value.is_string()) return 0;
  auto& s = value.get_ref<std::string&>();
  if (s.compare(0, old_prefix.size(), old_prefix) != 0) return 0;
  // The prefix must end at a path separator or at the end of the string: with "/home/u/.brel-app",
  // the value "/home/u/.brel-app2/x" has '2' next and is left alone.
  if (s.size() != old_prefix.size() && s[old_prefix.size()] != '/' &&
      s[old_prefix.size()] != '\\') {
    return 0;
  }
  s = new_prefix + s.substr(old_prefix.size());
  return 1;
}

namespace detail {

MigrationOutcome migrate_home_dir(const fs::path& home, const MakeLink& make_link) {
  fs::path fresh = home / kNewDot;
  fs::path old = home / kOldDot;
  if (exists_not_following(fresh)) return MigrationOutcome::already();
  struct stat st {};
  // Only a real folder is moved. The link left by an earlier migration is not a folder for lstat,
  // so it can never be renamed to the new name.
  if (::lstat(old.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MigrationOutcome::nothing();
  if (::rename(old.c_str(), fresh.c_str()) != 0) {
    return MigrationOutcome::failed("rename: " + err_text(errno));
  }
  // The target is the bare name, so the link resolves beside itself and survives a move of the
  // home folder.
  std::error_code e1 = make_link(kNewDot, old);
  if (!e1) return MigrationOutcome::migrated();
  // Without the link, whatever still uses the old name would lose its data, so the rename is
  // undone. Only when that fails too is the result Failed, with the data left at the new name.
  if (::rename(fresh.c_str(), old.c_str()) != 0) {
    return MigrationOutcome::failed("link: " + os_error_text(e1) +
                                    "; rename back: " + err_text(errno));
  }
  return MigrationOutcome::reverted("link: " + os_error_text(e1));
}

}  // namespace detail

MigrationReport migrate_legacy_data() {
  MigrationReport report;
  std::vector<fs::path> bases;
  fs::path home = home_dir();
  for (int lookup = 0; lookup < 2; ++lookup) {
    // The data folder and the local data folder: the same place on Linux.
    auto xdg = env_nonempty("XDG_DATA_HOME");
    if (xdg && fs::path(*xdg).is_absolute()) {
      bases.push_back(*xdg);
    } else if (!home.empty()) {
      bases.push_back(home / ".local" / "share");
    }
  }
  // Without a home folder nothing is migrated, even when XDG_DATA_HOME supplied a base.
  if (home.empty()) {
    report.app_dir = MigrationOutcome::failed("home folder unknown");
    return report;
  }
  report.app_dir = detail::migrate_home_dir(home, [](const fs::path& target, const fs::path& link) {
    if (::symlink(target.c_str(), link.c_str()) != 0) return sys_error(errno);
    return std::error_code();
  });
  // Taken after the home step, so a failed or reverted rename gives false and state.json is not
  // pointed at a folder that does not exist.
  const bool dot_exists = exists_not_following(home / kNewDot);

  std::vector<fs::path> done;
  for (const auto& base : bases) {
    // Both lookups above normally give the same base, which must be handled once only: a second
    // pass would report Already after the first one's Migrated.
    if (std::find(done.begin(), done.end(), base) != done.end()) continue;
    done.push_back(base);
    DataDirReport dr;
    dr.base = base;
    dr.outcome = migrate_data_dir(base, dr);
    // One of the two steps must have just done its work; when both were finished earlier,
    // state.json is not read again at each start.
    if (dot_exists && (dr.outcome.kind == MigrationOutcome::Kind::Migrated ||
                       report.app_dir->kind == MigrationOutcome::Kind::Migrated)) {
      dr.state = rewrite_state(base, home);
    }
    report.data_dirs.push_back(std::move(dr));
  }
  return report;
}

MigrationReport migrate_legacy_data_at_start() {
  if (env_nonempty("KESTRUN_CONFIG_DIR") || env_nonempty("KESTRUN_STATE_DIR") ||
      env_nonempty("KESTRUN_AGENT_DIR")) {
    MigrationReport report;
    report.dev = true;
    return report;
  }
  return migrate_legacy_data();
}

// A full run reads like "app_dir=migrated data_dir=/home/u/.local/share data=migrated copied=12
// errors=0 state=rewritten state_paths=3".
std::string migration_summary(const MigrationReport& report) {
  if (report.dev) return "dev=true";
  std::string out = "app_dir=" + (report.app_dir ? report.app_dir->name() : std::string());
  for (const auto& d : report.data_dirs) {
    out += " data_dir=" + shown(d.base) + " data=" + d.outcome.name() +
           " copied=" + std::to_string(d.copied) + " errors=" + std::to_string(d.errors);
    if (d.state) out += " state=" + d.state->name();
  }
  return out;
}

std::vector<std::string> migration_problems(const MigrationReport& report) {
  std::vector<std::string> out;
  if (report.dev) return out;
  auto bad = [](const MigrationOutcome& o) {
    return o.kind == MigrationOutcome::Kind::Failed || o.kind == MigrationOutcome::Kind::Reverted;
  };
  if (report.app_dir && bad(*report.app_dir)) {
    out.push_back("step=app_dir result=" + report.app_dir->name() +
                  " reason=" + report.app_dir->reason);
  }
  for (const auto& d : report.data_dirs) {
    std::string base = shown(d.base);
    if (bad(d.outcome)) out.push_back("step=data_dir base=" + base + " reason=" + d.outcome.reason);
    // Separate from the outcome, because a copy with errors can still end as Migrated; one data
    // folder may therefore add several lines.
    if (d.first_error) {
      out.push_back("step=data_dir base=" + base + " errors=" + std::to_string(d.errors) +
                    " first=" + *d.first_error);
    }
    if (d.state && (d.state->kind == StateRewriteOutcome::Kind::Invalid ||
                    d.state->kind == StateRewriteOutcome::Kind::Failed)) {
      out.push_back("step=state base=" + base + " reason=" + d.state->reason);
    }
  }
  return out;
}

}  // namespace kestrun::setup
