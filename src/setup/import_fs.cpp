#include "src/setup/import_fs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/escape.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::setup {

namespace {

// ---- Path components ------------------------------------------------------

// A path's components the way path comparisons count them: the root, then
// every name; empty names (repeated or trailing "/") and "." inside the path
// are not components.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;
};

Components components_of(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    bool leading = start == 0;
    if (!name.empty() && (name != "." || (leading && !c.absolute))) c.names.push_back(name);
    start = end + 1;
  }
  return c;
}

fs::path join_names(const std::vector<std::string_view>& names, std::size_t from) {
  fs::path out;
  for (std::size_t i = from; i < names.size(); ++i) out /= fs::path(std::string(names[i]));
  return out;
}

// ---- Tree copies ----------------------------------------------------------

struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

// Names in a folder, in the order of the listing. Error: the errno of
// opening or reading it.
Result<std::vector<std::string>, int> list_names(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) {
      if (errno != 0) return fail(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<void, std::string> ensure_parent(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  if (int err = make_dirs(parent)) return fail(path_error(parent, err));
  return {};
}

// One tree copy. The folders on the current path are remembered by device
// and inode: meeting one of them again means a link leads back up the tree,
// which would copy the tree into itself without end.
class TreeCopy {
 public:
  explicit TreeCopy(TreeCopyMode mode) : mode_(mode) {}

  Result<void, std::string> copy(const fs::path& source, const fs::path& destination) {
    if (mode_ == TreeCopyMode::KeepExisting && exists_not_following(destination)) return {};
    struct stat st {};
    bool known = ::stat(source.c_str(), &st) == 0;
    if (known && S_ISDIR(st.st_mode))
      return copy_folder(source, destination, {st.st_dev, st.st_ino});
    return copy_file(source, destination);
  }

 private:
  Result<void, std::string> copy_folder(const fs::path& source, const fs::path& destination,
                                        FolderId id) {
    for (const FolderId& open : path_) {
      if (open == id) return fail(path_error(source, ELOOP));
    }
    if (int err = make_dirs(destination)) return fail(path_error(destination, err));
    auto names = list_names(source);
    if (!names) return fail(path_error(source, names.error()));
    path_.push_back(id);
    for (const std::string& name : *names) {
      auto r = copy(source / name, destination / name);
      if (!r) {
        path_.pop_back();
        return r;
      }
    }
    path_.pop_back();
    return {};
  }

  Result<void, std::string> copy_file(const fs::path& source, const fs::path& destination) {
    switch (mode_) {
      case TreeCopyMode::Replace: {
        if (auto r = ensure_parent(destination); !r) return r;
        if (int err = copy_file_bytes(source, destination, true)) {
          return fail(path_error(destination, err));
        }
        return {};
      }
      case TreeCopyMode::LinkOrKeep: {
        if (exists_following(destination)) return {};
        if (auto r = ensure_parent(destination); !r) return r;
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) ==
            0) {
          return {};
        }
        if (errno == EEXIST) return {};  // appeared meanwhile: still never replaced
        return copy_new_file(source, destination);
      }
      case TreeCopyMode::KeepExisting: {
        if (auto r = ensure_parent(destination); !r) return r;
        return copy_new_file(source, destination);
      }
    }
    return {};
  }

  // A file that did not exist a moment ago; one that appeared since stays.
  static Result<void, std::string> copy_new_file(const fs::path& source,
                                                 const fs::path& destination) {
    int err = copy_file_bytes(source, destination, false);
    if (err == 0 || err == EEXIST) return {};
    return fail(path_error(destination, err));
  }

  TreeCopyMode mode_;
  std::vector<FolderId> path_;
};

int copy_by_reading(int in, int out) {
  constexpr std::size_t kBlock = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  while (true) {
    ssize_t n = ::read(in, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    auto written = write_all(out, std::string_view(buf.get(), static_cast<std::size_t>(n)));
    if (!written) return written.error();
  }
}

// In-kernel copy while the file systems allow it, else through a buffer.
int copy_contents(int in, int out) {
  bool copied_any = false;
  while (true) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) {
      // Files that report no size (pseudo-files) give 0 at once; read them.
      return copied_any ? 0 : copy_by_reading(in, out);
    }
    if (errno == EINTR) continue;
    if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EPERM || errno == EBADF)) {
      return copy_by_reading(in, out);
    }
    return errno;
  }
}

// ---- Pretty JSON ------------------------------------------------------------

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // A whole number still reads back as a fraction, as it was written.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_pretty(std::string& out, const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  auto indent = [&](int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); };
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float:
      append_number(out, v.get<double>());
      return;
    case T::string:
      append_json_quoted(out, v.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        append_pretty(out, element, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        out += '"';
        append_json_escaped(out, name);
        out += "\": ";
        append_pretty(out, member, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::optional<ImportDirs> ImportDirs::current() {
  auto brel = brel_config_dir();
  if (!brel) return std::nullopt;
  return ImportDirs{kestrun::config_dir(), kestrun::agent_dir(), *brel};
}

std::string path_error(const fs::path& path, int err) {
  return utf8_lossy(path.native()) + ": " + read_error_text(err);
}

std::string path_error(const fs::path& path, const std::error_code& ec) {
  return utf8_lossy(path.native()) + ": " + os_error_text(ec);
}

fs::path app_path_for(const ImportDirs& dirs, const fs::path& relative) {
  Components c = components_of(relative.native());
  if (!c.absolute && !c.names.empty() && c.names.front() == "agent") {
    if (c.names.size() == 1) return dirs.agent_dir;
    return dirs.agent_dir / join_names(c.names, 1);
  }
  return dirs.config_dir / relative;
}

int make_dirs(const fs::path& path) {
  auto is_dir = [](const fs::path& p) { return is_folder(p); };
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
      if (int perr = make_dirs(parent)) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  return is_dir(path) ? 0 : err;
}

int copy_file_bytes(const fs::path& source, const fs::path& destination, bool replace) {
  // Non-blocking so that a named pipe is refused below instead of waited on.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return errno;
  struct stat from {};
  if (::fstat(in.get(), &from) != 0) return errno;
  if (!S_ISREG(from.st_mode)) return EINVAL;
  mode_t mode = from.st_mode & 07777;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? 0 : O_EXCL);
  UniqueFd out(::open(destination.c_str(), flags, mode));
  if (!out) return errno;
  struct stat to {};
  if (::fstat(out.get(), &to) != 0) return errno;
  // The destination is the source itself (a hard link, or a folder linked
  // into its copy): truncating it would lose the content that is already there.
  if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) return 0;
  if (S_ISREG(to.st_mode)) {
    if (::ftruncate(out.get(), 0) != 0) return errno;
    if (::fchmod(out.get(), mode) != 0) return errno;
  }
  return copy_contents(in.get(), out.get());
}

Result<void, std::string> copy_tree_as(const fs::path& source, const fs::path& destination,
                                       TreeCopyMode mode) {
  return TreeCopy(mode).copy(source, destination);
}

Result<void, std::string> copy_tree(const fs::path& source, const fs::path& destination) {
  return copy_tree_as(source, destination, TreeCopyMode::Replace);
}

Result<void, std::string> link_or_copy_tree(const fs::path& source, const fs::path& destination) {
  return copy_tree_as(source, destination, TreeCopyMode::LinkOrKeep);
}

std::optional<fs::path> strip_path_prefix(const fs::path& path, const fs::path& base) {
  Components inner = components_of(path.native());
  Components outer = components_of(base.native());
  if (inner.absolute != outer.absolute || inner.names.size() < outer.names.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < outer.names.size(); ++i) {
    if (inner.names[i] != outer.names[i]) return std::nullopt;
  }
  return join_names(inner.names, outer.names.size());
}

std::optional<fs::path> brel_relative_path(const std::string& text, const fs::path& brel_dir) {
  if (!path_is_within(fs::path(text), brel_dir)) return std::nullopt;
  auto rest = strip_path_prefix(fs::path(text), brel_dir);
  if (!rest || rest->empty()) return std::nullopt;
  return rest;
}

nlohmann::json rewrite_brel_paths(const nlohmann::json& value, const ImportDirs& dirs) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto relative = brel_relative_path(text, dirs.brel_dir)) {
        return utf8_lossy(app_path_for(dirs, *relative).native());
      }
      return value;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(rewrite_brel_paths(element, dirs));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [name, member] : value.items()) {
        out[name] = rewrite_brel_paths(member, dirs);
      }
      return out;
    }
    default:
      return value;
  }
}

std::string pretty_json(const nlohmann::json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

Result<void, std::string> write_json_pretty(const fs::path& path, const nlohmann::json& value) {
  std::string text = pretty_json(value);
  text += '\n';
  auto written = write_atomic(path, text);
  if (!written) return fail(path_error(path, written.error()));
  return {};
}

}  // namespace kestrun::setup
