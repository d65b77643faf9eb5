/*
 * Copies a conversation under a fresh id. The two session_copy entry points accept a path only
 * when it resolves to a session file two levels below a known sessions folder, then hand it to
 * rewrite_session_copy. That function rewrites the header in memory, writes a temporary file,
 * brings the side folder and blobs, and renames last, so the final name appears only once its
 * companions have been handled. When a later step fails, the temporary file and the new side
 * folder are removed, while blobs already copied stay.
 */
#include "src/setup/session_copy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/strict_json.hpp"
#include "core/system/random_id.hpp"
#include "core/text/hex.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"
#include "src/setup/import_fs.hpp"

namespace kestrun::setup {

namespace {

constexpr std::string_view kBlobPrefix = "blob:sha256:";
constexpr std::size_t kDigestLength = 64;

// Passing null makes realpath allocate the result, which is why it is freed here. It fails for a
// path that does not exist, so a value also means that the path was there and its links have been
// followed.
std::optional<fs::path> resolve_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// A path as text for the interface and for comparisons: lossy UTF-8 without
// the long-form prefixes.
std::string path_text(const fs::path& p) {
  std::string text = utf8_lossy(p.native());
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

// Both callers pass paths that went through resolve_path, so links are already followed when the
// texts are compared.
bool same_path(const fs::path& a, const fs::path& b) {
  return normalize_path(a) == normalize_path(b);
}

// Whole components are compared: "/a/../b" is caught, "/a/..b" is not. It has to see the caller's
// text, because realpath would remove the ".." first.
bool has_parent_component(const std::string& path) {
  std::string_view rest = path;
  while (true) {
    std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

// "<stem>.jsonl" with a stem that is not empty.
bool is_session_name(const std::string& name) {
  constexpr std::string_view kExtension = ".jsonl";
  // The size test refuses a file named just ".jsonl", which would leave an empty stem.
  return name.size() > kExtension.size() && name.ends_with(kExtension);
}

bool is_hex_digit(char c) {
  return hex_value(c) >= 0;
}

// The side folder of a session file: its path without the extension.
fs::path side_folder_of(fs::path session) {
  return session.replace_extension();
}

// Searches the raw text instead of parsed JSON, so a reference is found at any depth and also in a
// line that does not parse. The run of hex digits must be exactly 64 long; 63 or 65 digits are
// passed over. The set drops repeated digests.
void add_blob_references(std::string_view text, std::unordered_set<std::string>& digests) {
  std::size_t at = 0;
  while ((at = text.find(kBlobPrefix, at)) != std::string_view::npos) {
    std::size_t start = at + kBlobPrefix.size();
    std::size_t end = start;
    while (end < text.size() && is_hex_digit(text[end])) ++end;
    if (end - start == kDigestLength) digests.emplace(text.substr(start, kDigestLength));
    at = start;
  }
}

// The session header among the first lines: a non-empty object whose type
// is "session".
bool is_header(const nlohmann::json& v) {
  if (!v.is_object() || v.empty()) return false;
  auto type = v.find("type");
  return type != v.end() && type->is_string() && type->get_ref<const std::string&>() == "session";
}

// Returns 0 or an errno value. O_EXCL turns an existing name into an error, so no other file is
// ever overwritten.
int write_new_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return errno;
  if (auto w = write_all(fd.get(), bytes); !w) return w.error();
  // Closed by hand because close can still report a failed write. The release keeps the destructor
  // from closing the same descriptor again.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

// Errors are ignored because the caller reports the failure that led here. Removing the whole side
// folder relies on the copy's name being new, built from a fresh id, so that the folder holds
// nothing but this copy's files.
void remove_partial_copy(const fs::path& temporary, const fs::path& copy) {
  std::error_code ignored;
  fs::remove(temporary, ignored);
  fs::remove_all(side_folder_of(copy), ignored);
}

nlohmann::ordered_json reply(const char* member, const fs::path& copy) {
  nlohmann::ordered_json j;
  j[member] = path_text(copy);
  return j;
}

}  // namespace

std::string copy_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // 0 s and -1, corrected to second -1 and 999 ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d-%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return stamp;
}

std::string copy_file_name(const std::string& id) {
  return copy_stamp(std::chrono::system_clock::now()) + "_" + id + ".jsonl";
}

// The temporary folder is tried before the home folder, so one that lies inside the home folder
// still gives "-tmp". With the home /home/u, /home/u/work/app becomes "-work-app" and /srv/app
// becomes "--srv-app--".
std::string project_folder_name(const std::string& cwd) {
  auto encode = [](std::string text) {
    for (char& c : text) {
      if (c == '/' || c == '\\' || c == ':') c = '-';
    }
    return text;
  };
  // All three folders are resolved the same way, so a link in one of them does not hide a match. A
  // path that cannot be resolved is used as given.
  auto resolved = [](const fs::path& p) { return path_text(resolve_path(p).value_or(p)); };
  std::string c = resolved(fs::path(cwd));
  fs::path home = home_dir();
  fs::path temporary = env_nonempty("TMPDIR").value_or("/tmp");
  std::string t = resolved(temporary);
  if (auto rest = strip_path_prefix(fs::path(c), fs::path(t))) {
    if (rest->empty()) return "-tmp";
    return "-tmp-" + encode(path_text(*rest));
  }
  if (!home.empty()) {
    std::string h = resolved(home);
    if (auto rest = strip_path_prefix(fs::path(c), fs::path(h))) {
      return "-" + encode(path_text(*rest));
    }
  }
  std::string_view whole = c;
  // Just one leading separator is dropped; any further one is encoded as "-" like the rest.
  if (!whole.empty() && (whole.front() == '/' || whole.front() == '\\')) whole.remove_prefix(1);
  return "--" + encode(std::string(whole)) + "--";
}

Result<void, std::string> copy_tree_keep(const fs::path& from, const fs::path& to) {
  return copy_tree_as(from, to, TreeCopyMode::KeepExisting);
}

// Needs only the future path of the copy, not the file itself, and runs before the rename. A
// failing side folder or blobs folder is an error, while unreadable session files and single blobs
// are passed over.
Result<void, std::string> copy_session_companions(const fs::path& root, const fs::path& agent_dir,
                                                  const fs::path& source, const fs::path& copy) {
  fs::path side = side_folder_of(source);
  if (is_folder(side)) {
    if (auto r = copy_tree_keep(side, side_folder_of(copy)); !r) return r;
  }

  // Session files directly inside the side folder may refer to blobs too, so they are scanned
  // along with the source. Without a side folder the iterator sets the error code and the loop
  // does not run.
  std::vector<fs::path> scanned{source};
  std::error_code ec;
  for (fs::directory_iterator it(side, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_session_name(it->path().filename().native())) scanned.push_back(it->path());
  }

  if (normalize_path(root) == normalize_path(agent_dir)) return {};  // blobs already in place

  std::unordered_set<std::string> digests;
  for (const fs::path& file : scanned) {
    auto bytes = read_whole_file(file);
    if (bytes) add_blob_references(*bytes, digests);
  }
  // Returning here avoids creating an empty blobs folder for a conversation that refers to none.
  if (digests.empty()) return {};

  fs::path blobs = agent_dir / "blobs";
  if (int err = make_dirs(blobs)) return fail(path_error(blobs, err));
  // One listing serves every digest: a blob is the digest alone or the
  // digest, "." and an extension. A blob that cannot be copied is passed
  // over; the conversation is still usable without it.
  fs::path source_blobs = root / "blobs";
  for (fs::directory_iterator it(source_blobs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() < kDigestLength) continue;
    // The name is longer than 64 characters when index 64 is read. "<digest>.png" passes,
    // "<digest>x" does not.
    if (name.size() > kDigestLength && name[kDigestLength] != '.') continue;
    if (!digests.contains(name.substr(0, kDigestLength))) continue;
    fs::path target = blobs / name;
    if (exists_not_following(target)) continue;
    (void)copy_file_bytes(it->path(), target, false);
  }
  return {};
}

Result<fs::path, std::string> rewrite_session_copy(const fs::path& root, const fs::path& agent_dir,
                                                   const fs::path& source,
                                                   const std::optional<CopyTarget>& target) {
  auto bytes = read_whole_file(source);
  if (!bytes) return fail(path_error(source, bytes.error()));
  std::string_view kept = *bytes;
  // An unfinished last line is not carried over: "a\nb" keeps "a\n". A file without any newline
  // keeps nothing and ends in the missing-header error below.
  std::size_t last_newline = kept.rfind('\n');
  kept = last_newline == std::string_view::npos ? std::string_view{}
                                                : kept.substr(0, last_newline + 1);

  // The same id goes into the header and the file name, so the two agree.
  std::string id = uuid_v4();
  std::string text = utf8_lossy(kept);
  std::string out;
  out.reserve(text.size() + 64);
  bool header_found = false;
  std::size_t start = 0;
  for (int index = 0; start < text.size(); ++index) {
    std::size_t end = text.find('\n', start) + 1;  // every kept line ends in a newline
    std::string_view line(text.data() + start, end - start);
    start = end;
    // Only the first two lines are tried as a header; later ones are copied without parsing. A
    // line that does not parse becomes null, which is_header refuses, so it is copied as text.
    if (index < 2) {
      // Bounded nesting: a header is written back out, recursively.
      auto parsed = strict_json::parse(trim_unicode_space_end(line), 128);
      nlohmann::json value = parsed ? std::move(parsed->value) : nlohmann::json();
      if (is_header(value)) {
        header_found = true;
        // The other members keep their values, but nlohmann::json sorts its keys, so their order
        // in the line can change.
        value["id"] = id;
        if (target) value["cwd"] = target->cwd;
        // The replace handler keeps dump from throwing when the caller's working folder is not
        // valid UTF-8.
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += '\n';
        continue;
      }
    }
    out += line;
  }
  // Checked before any folder or file is created, so this failure leaves nothing on disk.
  if (!header_found) return fail("a conversa não tem um cabeçalho de sessão");

  fs::path folder = agent_dir / "sessions";
  if (target) {
    folder /= target->folder;
  } else {
    // Without a target the copy stays in a project folder of the same name as the source's.
    fs::path parent_name = source.parent_path().filename();
    if (parent_name.empty()) return fail("caminho de sessão sem pasta");
    folder /= parent_name;
  }
  if (int err = make_dirs(folder)) return fail(path_error(folder, err));

  fs::path copy = folder / copy_file_name(id);
  fs::path temporary = copy;
  // "x.jsonl" becomes "x.jsonl.tmp" in the same folder, so the rename stays within one file
  // system. The name does not end in ".jsonl", so is_session_name refuses it while it is being
  // filled.
  temporary.replace_extension("jsonl.tmp");
  if (int err = write_new_file(temporary, out)) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(path_error(temporary, err));
  }
  if (auto r = copy_session_companions(root, agent_dir, source, copy); !r) {
    remove_partial_copy(temporary, copy);
    return fail(std::move(r).error());
  }
  if (::rename(temporary.c_str(), copy.c_str()) != 0) {
    // Saved at once, since the clean-up calls can overwrite errno.
    int err = errno;
    remove_partial_copy(temporary, copy);
    return fail(path_error(copy, err));
  }
  return copy;
}

// The source may lie in the application's agent folder or, when there is one, the brel one; the
// copy goes to the application's folder in both cases. The root that matches also tells whether
// blobs have to be brought.
CmdResult<nlohmann::ordered_json> session_copy_to_area(const std::string& path,
                                                       const std::optional<std::string>& cwd) {
  const fs::path agent = agent_dir();
  std::vector<fs::path> roots{agent};
  if (auto brel = brel_config_dir()) roots.push_back(*brel / "agent");

  std::optional<CopyTarget> target;
  if (cwd) {
    // The empty test must come first, as front() needs a character. A relative folder is refused
    // even if it exists.
    if (cwd->empty() || cwd->front() != '/' || !is_folder(fs::path(*cwd))) {
      return fail(CommandError("a pasta escolhida não existe: " + *cwd));
    }
    target = CopyTarget{*cwd, project_folder_name(*cwd)};
  }

  const char* outside = "a conversa não está numa pasta de conversas do app";
  if (has_parent_component(path)) return fail(CommandError(outside));
  auto source = resolve_path(fs::path(path));
  if (!source || !is_plain_file(*source) || !is_session_name(source->filename().native())) {
    return fail(CommandError("conversa não encontrada"));
  }
  // The expected layout is <root>/sessions/<project>/<name>.jsonl, so the grandparent has to be
  // the sessions folder.
  fs::path grandparent = source->parent_path().parent_path();
  // The parent of "/" is "/" itself, so a file such as /a.jsonl has no real grandparent and is
  // refused here.
  if (source->parent_path() == *source || grandparent == source->parent_path()) {
    return fail(CommandError(outside));
  }
  for (const fs::path& root : roots) {
    auto sessions = resolve_path(root / "sessions");
    // A root whose sessions folder is missing is skipped, leaving the other one a chance to match.
    if (!sessions || !same_path(*sessions, grandparent)) continue;
    auto copy = rewrite_session_copy(root, agent, *source, target);
    if (!copy) return fail(CommandError(std::move(copy).error()));
    return reply("sessionFile", *copy);
  }
  return fail(CommandError(outside));
}

CmdResult<nlohmann::ordered_json> session_copy_to_app(const std::string& path) {
  auto brel = brel_config_dir();
  if (!brel) return fail(CommandError("brel do Windows não encontrado"));
  fs::path root = *brel / "agent";
  auto sessions = resolve_path(root / "sessions");
  if (!sessions) return fail(CommandError("pasta de conversas do brel do Windows não encontrada"));

  const char* outside = "a conversa não está na pasta do brel do Windows";
  if (has_parent_component(path)) return fail(CommandError(outside));
  auto source = resolve_path(fs::path(path));
  if (!source || !is_session_name(source->filename().native())) {
    return fail(CommandError("conversa não encontrada"));
  }
  if (!is_plain_file(*source) || !same_path(source->parent_path().parent_path(), *sessions)) {
    return fail(CommandError(outside));
  }
  // With no target the header keeps its working folder and only the id changes.
  auto copy = rewrite_session_copy(root, agent_dir(), *source, std::nullopt);
  if (!copy) return fail(CommandError(std::move(copy).error()));
  return reply("path", *copy);
}

}  // namespace kestrun::setup
