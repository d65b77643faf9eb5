/*
 * Lists folders, reads and stats files, and writes them, turning failures into messages that start
 * with the path. Reads take the size from a stat, open through open_regular_file and collect the
 * bytes with read_up_to under a limit. Writes share one route: resolve_write_path judges the path
 * against protected_paths, decode_contents produces the bytes, and write_resolved writes to the
 * very path that was judged. No state is kept between calls; the modification time in milliseconds
 * is what ties an earlier read to a later fs_write_checked.
 */
#include "src/workspace/files.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <sodium.h>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/system/os_error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"
#include "src/workspace/ignore.hpp"

namespace kestrun::workspace {

namespace {

CommandError path_error(std::string_view path, int err) {
  return CommandError(std::string(path) + ": " + os_error_text(err));
}
// For the codes open_regular_file returns, which go through read_error_text; an errno from stat or
// read goes through path_error instead.
CommandError read_error(std::string_view path, int err) {
  return CommandError(std::string(path) + ": " + read_error_text(err));
}

// The system calls would stop at an embedded NUL and act on a shorter path
// than the one checked, so such a path is refused outright.
bool has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}
CommandError nul_error(std::string_view path) {
  return CommandError(std::string(path) + ": file name contained an unexpected NUL byte");
}

// unique_ptr does not call its deleter on a null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Reads from `fd` until end of file or until `limit` bytes are in `out`.
// Returns 0 or the errno of a failed read.
int read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint, std::string& out) {
  constexpr std::uint64_t kMaxReserve = 64ull * 1024 * 1024;
  // The hint is only a stat's size and the limit can be as large as the type allows, so the
  // reservation is capped; a longer file still fits because append grows the string. The extra
  // byte leaves room to notice a file one byte longer than its stat said.
  out.reserve(static_cast<std::size_t>(std::min({limit, size_hint + 1, kMaxReserve})));
  char buf[65536];
  while (out.size() < limit) {
    // Never asks for more than is left, so `out` cannot end up longer than `limit`. Callers rely
    // on this when they pass their maximum plus one and compare the size afterwards.
    std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, static_cast<std::size_t>(want));
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

std::string base64_encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // The length libsodium gives includes the closing NUL, which the resize below cuts off again.
  // Empty input needs a length of 1 and ends as an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Empty components are dropped, so "/a//b/" gives "a" and "b", and both "/" and "" give none. The
// views point into `text`, which must outlive the result.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lexical absolute form: joined to the working folder when relative,
// "." components and repeated separators removed, links not resolved.
std::string lexical_absolute(std::string_view path) {
  if (path.empty()) return {};
  std::string base;
  if (path[0] == '/') {
    base = "/";
  } else {
    // With a null buffer glibc allocates one of the needed size, which is why it is freed here.
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return std::string(path);
    base = cwd;
    ::free(cwd);
  }
  std::string out = base;
  // "/a/./b//c" becomes "/a/b/c". A ".." would be kept as it stands; resolve_write_path refuses
  // those before it calls this.
  for (auto seg : split_components(path)) {
    if (seg == ".") continue;
    if (out.back() != '/') out += '/';
    out += seg;
  }
  return out;
}

}  // namespace

// Whole milliseconds, the fraction cut off: 12 s and 345678901 ns give 12345. Times before 1970
// become 0, since the result is unsigned. Listing, stat and the conflict check all use this
// conversion, so their values can be compared for equality.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// ---- Listing ----------------------------------------------------------------

nlohmann::ordered_json FsEntry::to_json() const {
  // Works on a copy because into_json moves the strings out of its object.
  return FsEntry(*this).into_json();
}

nlohmann::ordered_json FsEntry::into_json() && {
  // Appended in place: the listing builds thousands of these.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps its members in a vector, and emplace_back on it does not look for an
  // existing key. The six names must therefore stay distinct; their order here is the order in the
  // output.
  auto& obj = j.get_ref<nlohmann::ordered_json::object_t&>();
  obj.reserve(6);
  obj.emplace_back("name", std::move(name));
  obj.emplace_back("path", std::move(path));
  obj.emplace_back("isDir", is_dir);
  obj.emplace_back("size", size);
  obj.emplace_back("mtime", mtime);
  obj.emplace_back("ignored", ignored);
  return j;
}

std::string lowercase_key(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The ASCII path gives what the full one would, without its conversions.
  return ascii ? to_lower_ascii(name) : to_lower_full(name);
}

Result<std::vector<FsEntry>, std::error_code> list_dir(const fs::path& dir, bool show_hidden,
                                                       bool show_ignored) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return fail(std::error_code(errno, std::system_category()));
  // Borrowed from the DIR, which closes it; the fstatat calls below resolve names against this
  // open folder, not against the path again.
  const int dfd = ::dirfd(d.get());
  const ignore::DirRules rules = ignore::DirRules::load(dir);

  std::string base = dir.native();
  // Gives "/a/" for "/a" but leaves "/" alone, so joined paths carry no doubled separator.
  if (!base.empty() && base.back() != '/') base += '/';

  struct Row {
    FsEntry entry;
    std::string key;
  };
  // The lowercase key is computed once per row and kept beside the entry, so the sort does not
  // convert names again at each comparison.
  std::vector<Row> rows;
  while (dirent* ent = ::readdir(d.get())) {
    std::string_view raw(ent->d_name);
    if (raw == "." || raw == "..") continue;
    // The name shown must be valid UTF-8, as nlohmann's dump throws on other bytes by default. The
    // raw bytes stay in use for the ignore rules and the system calls, which need the name as it
    // is on disk.
    std::string name = utf8_valid(raw) ? std::string(raw) : utf8_lossy(raw);
    // Left out even when hidden entries are asked for, unlike other dot names.
    if (name == ".git") continue;
    if (!show_hidden && name[0] == '.') continue;

    bool ignored = false;
    if (rules.in_repository()) {
      bool own_dir;
      // Some filesystems do not report the type in readdir, so it is asked for here. Links are not
      // followed: a link to a folder counts as a non-folder for the ignore rules, as it does with
      // DT_LNK in the other branch.
      if (ent->d_type == DT_UNKNOWN) {
        struct stat lst {};
        own_dir =
            ::fstatat(dfd, ent->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode);
      } else {
        own_dir = ent->d_type == DT_DIR;
      }
      ignored = rules.ignored(raw, own_dir);
    }
    // Tested before the stat below, so entries that will not be shown cost no further system call.
    if (ignored && !show_ignored) continue;

    struct stat st {};
    // The first call follows links, so a link to a folder is listed as a folder. When the target
    // is missing the second describes the link itself, which keeps dangling links visible. An
    // entry that fails both, for example one deleted since readdir, is skipped.
    if (::fstatat(dfd, ent->d_name, &st, 0) != 0 &&
        ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    Row row;
    row.entry.is_dir = S_ISDIR(st.st_mode);
    row.entry.size = row.entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    row.entry.mtime = mtime_ms(st);
    row.entry.ignored = ignored;
    row.entry.path = utf8_lossy(base + std::string(raw));
    row.key = lowercase_key(name);
    row.entry.name = std::move(name);
    rows.push_back(std::move(row));
  }
  // Folders come first, then names without regard to case. Names with equal keys, such as "A" and
  // "a", keep the order readdir gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares as unsigned bytes
  });
  std::vector<FsEntry> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.entry));
  return out;
}

CmdResult<nlohmann::ordered_json> fs_list(const std::string& dir, std::optional<bool> show_hidden,
                                          std::optional<bool> show_ignored) {
  // Both switches default to false, so a caller that leaves them out gets neither hidden nor
  // ignored entries.
  if (has_nul(dir)) return fail(nul_error(dir));
  auto listed = list_dir(dir, show_hidden.value_or(false), show_ignored.value_or(false));
  if (!listed) return fail(CommandError(dir + ": " + os_error_text(listed.error())));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  auto& arr = out.get_ref<nlohmann::ordered_json::array_t&>();
  arr.reserve(listed->size());
  for (auto& e : *listed) arr.push_back(std::move(e).into_json());
  return out;
}

// ---- Reading and stat -------------------------------------------------------

nlohmann::ordered_json FileContent::to_json() const {
  nlohmann::ordered_json j;
  // Null marks a file that was binary or too large; an empty file has the text "", so the two can
  // be told apart.
  j["text"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  j["size"] = size;
  j["binary"] = binary;
  j["tooLarge"] = too_large;
  return j;
}

nlohmann::ordered_json FileBytes::to_json() const {
  return {{"base64", base64}, {"size", size}, {"mtime", mtime}};
}

nlohmann::ordered_json FileStat::to_json() const {
  return {{"size", size}, {"mtime", mtime}};
}

// Follows links and accepts any kind of file, folders included. The error is the bare errno, which
// callers turn into text with the path they were given.
Result<FileStat, int> file_stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  return FileStat{static_cast<std::uint64_t>(st.st_size), mtime_ms(st)};
}

CmdResult<FileContent> fs_read(const std::string& path) {
  if (has_nul(path)) return fail(nul_error(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(path_error(path, errno));
  FileContent out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  // A file of exactly kReadLimit bytes is still read. A larger one is a successful answer with the
  // flag and its size but no text, and is never opened.
  if (out.size > kReadLimit) {
    out.too_large = true;
    return out;
  }
  // A FIFO or device is refused instead of waited on; the read goes to the
  // file whose kind the open descriptor shows, whatever replaced the path.
  auto opened = open_regular_file(path);
  if (!opened) return fail(read_error(path, opened.error()));
  // One byte past the limit tells a file that grew after the stat from one
  // that fits; such a file is too large.
  std::string bytes;
  if (int err = read_up_to(opened->fd.get(), kReadLimit + 1, out.size, bytes)) {
    return fail(path_error(path, err));
  }
  if (bytes.size() > kReadLimit) {
    out.too_large = true;
    return out;
  }
  // Only the start of the file is searched, so a NUL after kBinarySniffBytes does not make it
  // binary.
  std::size_t sniff = std::min(bytes.size(), kBinarySniffBytes);
  if (std::memchr(bytes.data(), '\0', sniff) != nullptr) {
    out.binary = true;
    return out;
  }
  out.text = utf8_lossy(bytes);
  return out;
}

CmdResult<FileBytes> fs_read_bytes(const std::string& path, std::uint64_t max_bytes) {
  if (has_nul(path)) return fail(nul_error(path));
  // The size and time returned come from this stat, before the read. If the file changes
  // afterwards the caller holds the older time, so a later fs_write_checked can notice the
  // difference.
  auto st = file_stat(path);
  if (!st) return fail(path_error(path, st.error()));
  auto opened = open_regular_file(path);
  if (!opened) return fail(read_error(path, opened.error()));
  // Saturating: the largest limit cannot be exceeded anyway.
  std::uint64_t limit =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  // With max_bytes 10 up to 11 bytes are read: 10 pass and 11 prove the file is over. Unlike in
  // fs_read, that is an error here, not a flag.
  std::string bytes;
  if (int err = read_up_to(opened->fd.get(), limit, st->size, bytes)) {
    return fail(path_error(path, err));
  }
  opened->fd.reset();
  if (bytes.size() > max_bytes) {
    return fail(CommandError(path + ": " + std::to_string(st->size) + " bytes is over the " +
                             std::to_string(max_bytes) + "-byte limit"));
  }
  return FileBytes{base64_encode(bytes), st->size, st->mtime};
}

CmdResult<FileStat> fs_stat(const std::string& path) {
  if (has_nul(path)) return fail(nul_error(path));
  auto st = file_stat(path);
  if (!st) return fail(path_error(path, st.error()));
  return *st;
}

CmdResult<nlohmann::ordered_json> fs_stat_many(const std::vector<std::string>& paths) {
  // Too many paths refuse the whole request before any of them is looked up.
  if (paths.size() > kStatManyLimit) {
    return fail(CommandError(std::to_string(paths.size()) + " paths is over the " +
                             std::to_string(kStatManyLimit) + "-path limit"));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : paths) {
    struct stat st {};
    // The order matters: the empty test guards p[0], and the NUL test must come before stat sees a
    // C string. A path that fails any test, or is not a regular file once links are followed, gets
    // null in its place, so answers still match the request by index.
    if (p.empty() || p[0] != '/' || has_nul(p) || ::stat(p.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      out.push_back(nullptr);
      continue;
    }
    out.push_back(FileStat{static_cast<std::uint64_t>(st.st_size), mtime_ms(st)}.to_json());
  }
  return out;
}

// ---- Guarded writes ---------------------------------------------------------

std::vector<ProtectedPath> protected_paths(const fs::path& home) {
  // The rows are built from names alone, without looking at the disk, so an item is covered before
  // it exists. Each label is spliced into the refusal shown by resolve_write_path. The agent and
  // plugins rows are listed under both `c` and `b`, so those in .brel stay covered when
  // config_dir_name() names another folder.
  const fs::path& h = home;
  const fs::path c = h / config_dir_name();  // an absolute name replaces the home part
  const fs::path b = h / ".brel";
  return {
      {h / ".ssh", "chaves SSH"},
      {h / ".gnupg", "chaves GPG"},
      {h / ".config/fish", "configuração do shell"},
      {h / ".config/autostart", "inicialização automática"},
      {h / ".config/systemd", "serviços do sistema"},
      {h / ".config/environment.d", "configuração do shell"},
      {h / ".local/share/applications", "lançadores do sistema"},
      {h / ".local/bin", "programas do PATH"},
      {h / "bin", "programas do PATH"},
      {h / ".claude/extensions", "extensões do motor"},
      {c / "agent/extensions", "extensões do motor"},
      {c / "agent/config.yml", "configuração do motor"},
      {c / "agent/settings.json", "configuração do motor"},
      {c / "plugins", "plugins do motor"},
      {c / "bin", "programas do app"},
      {c / "tools.json", "registro do instalador"},
      {b / "agent/extensions", "extensões do motor"},
      {b / "agent/config.yml", "configuração do motor"},
      {b / "agent/settings.json", "configuração do motor"},
      {b / "plugins", "plugins do motor"},
      {h / ".bashrc", "configuração do shell"},
      {h / ".bash_profile", "configuração do shell"},
      {h / ".bash_login", "configuração do shell"},
      {h / ".profile", "configuração do shell"},
      {h / ".zshrc", "configuração do shell"},
      {h / ".zprofile", "configuração do shell"},
      {h / ".zshenv", "configuração do shell"},
      {h / ".zlogin", "configuração do shell"},
      {h / ".xprofile", "configuração do shell"},
      {h / ".gitconfig", "configuração do git"},
  };
}

namespace {

// The guard of check_write_path; the result is the one resolution of the
// path that the guard judged, for the write to use as it is.
CmdResult<fs::path> resolve_write_path(std::string_view path, const fs::path& home) {
  const std::string given(path);
  auto parts = split_components(path);
  bool relative = path.empty() || path[0] != '/';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Whole components are compared, so "notes..txt" passes while "a/../b" does not. A "." is
    // refused only at the start of a relative path: "./a" fails, "a/./b" passes and
    // lexical_absolute drops the dot. Without "..", the lexical form below cannot name a folder
    // the path then climbs out of.
    if (parts[i] == ".." || (relative && i == 0 && parts[i] == ".")) {
      return fail(CommandError(given + ": caminho com . ou .. não é aceito para gravação"));
    }
  }
  // Without a home folder the home-based rows cannot be built; writing
  // anyway would leave the user's keys and start-up files unguarded.
  if (home.empty()) return fail(CommandError(given + ": diretório home desconhecido"));

  const fs::path lexical = lexical_absolute(path);
  const fs::path resolved = canonicalize_lenient(fs::path(given));
  for (const auto& row : protected_paths(home)) {
    const fs::path real_row = canonicalize_lenient(row.path);
    // Four tests because either side may involve links. The lexical form catches a path written
    // inside a protected folder even if it leads elsewhere; the resolved one catches a path
    // elsewhere that leads in. The real row covers a protected folder that is itself a link: with
    // ~/.ssh pointing to /data/keys, a write to /data/keys/id is refused as well.
    if (path_is_within(lexical, row.path) || path_is_within(lexical, real_row) ||
        path_is_within(resolved, row.path) || path_is_within(resolved, real_row)) {
      return fail(CommandError(given + ": o app não grava em " + row.label +
                               "; edite esse arquivo fora do app"));
    }
  }
  return resolved;
}

// Writes to the path the guard judged, never resolving a link again: a link
// swapped in after the check is replaced, not written through.
CmdResult<void> write_resolved(const std::string& path, const fs::path& resolved,
                               std::string_view bytes) {
  // The empty path names no file, as the system says for it.
  if (resolved.empty()) return fail(path_error(path, ENOENT));
  if (auto w = write_atomic_no_follow(resolved, bytes); !w) {
    return fail(CommandError(path + ": " + os_error_text(w.error())));
  }
  return Ok{};
}

}  // namespace

CmdResult<void> check_write_path(std::string_view path, const fs::path& home) {
  // Answers only whether a write would be accepted and drops the resolved path. The writing
  // functions call resolve_write_path themselves, because links may change between this answer and
  // a write.
  auto resolved = resolve_write_path(path, home);
  if (!resolved) return fail(resolved.error());
  return Ok{};
}

CmdResult<std::string> decode_contents(std::string_view path, std::string_view text, bool base64) {
  if (!base64) return std::string(text);
  std::string out;
  // Three bytes for every four characters, plus room for an unfinished last group.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '+') {
      v = 62;
    } else if (ch == '/') {
      v = 63;
    } else if (ch == '\r' || ch == '\n') {
      // Line breaks may stand anywhere, so wrapped base64 is accepted; other white space is an
      // error.
      continue;
    } else if (ch == '=') {
      // Padding ends the input: what follows is not looked at, and leftover bits that do not fill
      // a byte are dropped.
      break;
    } else {
      return fail(CommandError(std::string(path) + ": invalid base64"));
    }
    // Six bits enter per character and a byte leaves once eight are there. For "TWFu", T is 19 and
    // W is 22: acc is 1238 with 12 bits, and shifting by 4 gives 77, "M"; F and u then yield "a"
    // and "n". Old bits running off the top of acc do no harm, since only the low ones are still
    // needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

nlohmann::ordered_json WriteOutcome::to_json() const {
  return {{"conflict", conflict}, {"mtime", mtime}};
}

CmdResult<void> fs_write(const std::string& path, const std::string& text,
                         std::optional<bool> base64) {
  // The guard and the decoding both come before the write, so a refused path or invalid base64
  // leaves the file as it was.
  auto resolved = resolve_write_path(path, home_dir());
  if (!resolved) return fail(resolved.error());
  auto bytes = decode_contents(path, text, base64.value_or(false));
  if (!bytes) return fail(bytes.error());
  if (has_nul(path)) return fail(nul_error(path));
  return write_resolved(path, *resolved, *bytes);
}

CmdResult<WriteOutcome> fs_write_checked(const std::string& path, std::optional<std::string> text,
                                         std::optional<bool> base64,
                                         std::optional<std::uint64_t> expected_mtime,
                                         std::optional<bool> force) {
  // Missing contents are an error, while an empty string is valid and writes an empty file.
  if (!text) return fail(CommandError(path + ": no contents"));
  auto resolved = resolve_write_path(path, home_dir());
  if (!resolved) return fail(resolved.error());
  auto bytes = decode_contents(path, *text, base64.value_or(false));
  if (!bytes) return fail(bytes.error());
  if (has_nul(path)) return fail(nul_error(path));
  // Compared last, close to the write, and only when the caller gave a time and did not force.
  // Expecting 1000 when the file has 2500 returns conflict with 2500 and writes nothing. Any
  // difference counts, older times too. When stat fails, as for a file since deleted, there is no
  // conflict and the write goes on.
  if (!force.value_or(false) && expected_mtime) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && mtime_ms(st) != *expected_mtime) {
      auto now = file_stat(path);
      return WriteOutcome{true, now ? now->mtime : 0};
    }
  }
  if (auto w = write_resolved(path, *resolved, *bytes); !w) return fail(w.error());
  // Read again after the write so the caller can pass it as the next expected_mtime. A failed stat
  // gives 0 but not an error, because the contents are already written.
  auto after = file_stat(path);
  return WriteOutcome{false, after ? after->mtime : 0};
}

}  // namespace kestrun::workspace
