/*
 * Runs the git program for the workspace's status and diff views and parses what it prints.
 * Requests go through git_command, which first lists the repository's filter drivers and then runs
 * the real command with those drivers overridden in the environment. git_status feeds the
 * NUL-separated porcelain output to parse_porcelain_status. git_diff_file checks that the path
 * stays inside the root, asks git for a diff, and builds one itself from the file's bytes when git
 * does not track the file. No state is kept between calls.
 */
#include "src/workspace/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/files/paths.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::workspace::git {

namespace {

namespace fs = std::filesystem;

// Applies to one child process. git_command starts two, and git_diff_file can call it three times,
// so a single request may wait for several of these limits in turn.
constexpr auto kGitLimit = std::chrono::seconds(30);
constexpr std::size_t kBinarySniff = 8192;

// Components as the usual path parsing gives them: repeated separators and
// "." inside the path dropped, a leading "." of a relative path kept.
std::vector<std::string_view> components(std::string_view p) {
  // The views point into `p`, so the string must outlive the result.
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  bool first = true;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto part = p.substr(i, j - i);
    if (!part.empty()) {
      if (part != "." || (first && p[0] != '/')) out.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

// Byte length of a character judged by its lead byte alone: 0xC3 >> 5 is 6, so 2. Stray
// continuation bytes and invalid leads count as 1, which keeps leading_chars moving forward.
std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The first `n` characters of `s` as byte lengths; fewer when `s` is shorter.
std::vector<std::size_t> leading_chars(std::string_view s, std::size_t n) {
  std::vector<std::size_t> lens;
  std::size_t at = 0;
  while (lens.size() < n && at < s.size()) {
    // Clamped to the bytes left, so a character cut off at the end cannot reach past the string.
    std::size_t len = std::min(utf8_len(static_cast<unsigned char>(s[at])), s.size() - at);
    lens.push_back(len);
    at += len;
  }
  return lens;
}

bool binary_prefix(std::string_view bytes) {
  return bytes.substr(0, std::min(bytes.size(), kBinarySniff)).find('\0') != std::string_view::npos;
}

// With root /w/app, /w/app/src/a.c becomes "src/a.c". A file outside the root keeps its full path;
// the test on the last character avoids a second slash after the leading "/".
std::string shown_path(const fs::path& file, const fs::path& root) {
  auto f = components(file.native());
  auto r = components(root.native());
  std::size_t from = 0;
  if (f.size() >= r.size() && std::equal(r.begin(), r.end(), f.begin())) from = r.size();
  std::string out;
  for (std::size_t i = from; i < f.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += f[i];
  }
  out = utf8_lossy(out);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The diff of an untracked file; empty when it cannot be read. Only regular
// files are read (a fifo would block), and at most the reading limit.
std::string untracked_diff(const fs::path& file, const std::string& shown) {
  // O_NONBLOCK lets the open of a fifo return at once, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. The type is then checked on the open descriptor, so the file tested is
  // the file read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string bytes;
  // One byte past the limit is enough to tell a file of exactly the limit, shown in full, from a
  // larger one.
  std::uint64_t want = kNewFileDiffLimit + 1;
  if (static_cast<std::uint64_t>(st.st_size) < want) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (bytes.size() < want) {
    std::size_t ask = std::min<std::uint64_t>(sizeof buf, want - bytes.size());
    ssize_t n = ::read(fd.get(), buf, ask);
    if (n < 0) {
      // An interrupted read is repeated; any other error discards what was read so far and gives
      // an empty diff.
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Large binary files go on to new_file_diff, which writes a single line for them whatever their
  // size.
  if (bytes.size() > kNewFileDiffLimit && !binary_prefix(bytes)) {
    // The file may have grown since fstat, so the size shown is never below the bytes actually
    // read.
    auto size = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), bytes.size());
    return large_new_file_note(shown, size);
  }
  return new_file_diff(shown, bytes);
}

std::string containment_error(const std::string& path, const std::string& root) {
  return path + ": o arquivo precisa estar dentro de " + root;
}

}  // namespace

std::vector<std::string> git_arguments(const std::string& root,
                                       const std::vector<std::string>& args) {
  // Options for git itself must come before the subcommand, those for diff right after it.
  // {"diff", "--", "a"} ends as: diff --no-ext-diff --no-textconv -- a.
  std::vector<std::string> out = {"-C", root, "-c", "core.fsmonitor=false", "-c", "diff.external="};
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    if (i == 0 && args[i] == "diff") {
      out.push_back("--no-ext-diff");
      out.push_back("--no-textconv");
    }
  }
  return out;
}

std::vector<std::string> filter_driver_names(std::string_view listing) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view key = listing.substr(start, end - start);
    start = end + 1;
    // "filter.<name>.<field>": the name may itself hold dots.
    constexpr std::string_view kPrefix = "filter.";
    if (!key.starts_with(kPrefix)) continue;
    key.remove_prefix(kPrefix.size());
    // Searched from the end because the field holds no dot: "filter.a.b.clean" gives "a.b".
    // "filter.clean" has no name part and is skipped, and a driver with several fields is listed
    // once.
    std::size_t dot = key.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string name(key.substr(0, dot));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

namespace {

// Fails only when run_with_timeout does. A non-zero exit of git is still a result, and callers
// must look at the exit code.
Result<GitOutput> run_git(const std::string& root, const std::vector<std::string>& args,
                          const std::vector<std::string>& filters) {
  ChildCommand cmd;
  cmd.program = "git";
  apply_child_env(cmd);
  // The paths we pass come from the page: they name files, never patterns
  // or pathspec magic.
  cmd.set_env("GIT_LITERAL_PATHSPECS", "1");
  // A repository's filter drivers are programs it names: none of them runs
  // for us. Passed through the environment, which takes any driver name.
  std::size_t count = 0;
  // Every driver takes four consecutive numbers: the first uses 0 to 3, the second 4 to 7.
  // `required` is turned off because git otherwise fails the command when such a filter cannot
  // run.
  for (const auto& name : filters) {
    for (const char* field : {"clean", "smudge", "process", "required"}) {
      const std::string n = std::to_string(count++);
      cmd.set_env("GIT_CONFIG_KEY_" + n, "filter." + name + "." + field);
      cmd.set_env("GIT_CONFIG_VALUE_" + n, std::string_view(field) == "required" ? "false" : "");
    }
  }
  // Git reads the pairs from 0 up to this count, so it has to be set after the loop and equal the
  // number of pairs written.
  cmd.set_env("GIT_CONFIG_COUNT", std::to_string(count));
  cmd.args = git_arguments(root, args);
  auto ran = run_with_timeout(cmd, kGitLimit);
  if (!ran) return fail(std::move(ran).error());
  return GitOutput{std::move(ran->out), std::move(ran->err), ran->exit_code};
}

}  // namespace

Result<GitOutput> git_command(const std::string& root, const std::vector<std::string>& args) {
  // Reading the configuration runs no filter; its keys name the drivers
  // that the real command must not start.
  auto listed = run_git(root, {"config", "-z", "--name-only", "--get-regexp", "^filter\\."}, {});
  // Git config exits with 1 when no key matches, the normal case for a repository without filters,
  // so the exit code does not end the call.
  if (!listed) return fail(std::move(listed).error());
  return run_git(root, args, filter_driver_names(listed->stdout_text));
}

nlohmann::ordered_json GitStatus::to_json() const {
  nlohmann::ordered_json j;
  j["branch"] = branch ? nlohmann::ordered_json(*branch) : nlohmann::ordered_json(nullptr);
  j["ahead"] = ahead;
  j["behind"] = behind;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    nlohmann::ordered_json e;
    e["path"] = f.path;
    e["status"] = f.status;
    e["staged"] = f.staged;
    j["files"].push_back(std::move(e));
  }
  return j;
}

// In "main...origin/main [ahead 2, behind 1]" the key "ahead " gives 2. A missing key, no digits
// after it, or a number beyond 32 bits gives 0; testing after each digit also keeps the 64-bit sum
// from overflowing.
std::uint32_t header_count(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  bool any = false;
  for (std::size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    any = true;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > 0xFFFFFFFFull) return 0;
  }
  return any ? static_cast<std::uint32_t>(value) : 0;
}

GitStatus parse_porcelain_status(std::string_view out) {
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (true) {
    auto nul = out.find('\0', start);
    if (nul == std::string_view::npos) {
      // Output ending in NUL leaves an empty last record here, which the length test in the loop
      // below skips.
      records.push_back(out.substr(start));
      break;
    }
    records.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }

  GitStatus st;
  std::size_t i = 0;
  if (!records.empty() && records[0].size() >= 3 && records[0].starts_with("## ")) {
    std::string_view text = records[0];
    while (text.starts_with("## ")) text.remove_prefix(3);
    constexpr std::string_view kNoCommits = "No commits yet on ";
    if (text.starts_with(kNoCommits)) {
      st.branch = std::string(text.substr(kNoCommits.size()));
    } else if (!text.starts_with("HEAD")) {
      // Cuts "main...origin/main [ahead 2]" to "main". Without an upstream there is no "..." and
      // the whole text passes on to the cut at the first space.
      auto name = text.substr(0, text.find("..."));
      name = name.substr(0, name.find(' '));
      st.branch = std::string(name);
      st.ahead = header_count(text, "ahead ");
      st.behind = header_count(text, "behind ");
    }
    i = 1;
  }

  // A type change, such as a file turned into a link, is reported as a modification.
  auto letter = [](std::string_view c) { return c == "T" ? std::string("M") : std::string(c); };
  for (; i < records.size(); ++i) {
    std::string_view rec = records[i];
    // A record is two status characters, a space and the path. Measuring in characters keeps the
    // slices on character boundaries; records of another shape are skipped.
    auto lens = leading_chars(rec, 3);
    if (lens.size() < 3 || lens[2] != 1 || rec[lens[0] + lens[1]] != ' ') continue;
    std::string_view x = rec.substr(0, lens[0]);
    std::string_view y = rec.substr(lens[0], lens[1]);
    std::string path(rec.substr(lens[0] + lens[1] + 1));
    // A rename or copy is followed by its former path.
    if (x == "R" || x == "C" || y == "R" || y == "C") ++i;
    if (x == "!" && y == "!") continue;
    if (x == "?" && y == "?") {
      st.files.push_back({path, "?", false});
    } else if (x == "U" || y == "U" || (x == "A" && y == "A") || (x == "D" && y == "D")) {
      // Unmerged paths get one unstaged "U" entry, whichever side changed what.
      st.files.push_back({path, "U", false});
    } else {
      // The first column is the index, the second the working tree, so one path can give two
      // entries: "MM a" yields a staged and an unstaged "M".
      if (x != " ") st.files.push_back({path, letter(x), true});
      if (y != " ") st.files.push_back({path, letter(y), false});
    }
  }
  return st;
}

nlohmann::ordered_json git_status(const std::string& root) {
  auto ran = git_command(root, {"status", "--porcelain=v1", "-b", "-z"});
  // A folder outside any repository, a missing git and a timeout all give null.
  if (!ran || !ran->succeeded()) return nullptr;
  return parse_porcelain_status(ran->stdout_text).to_json();
}

CmdResult<std::string> git_diff_file(const std::string& root, const std::string& path) {
  const fs::path resolved_root = canonicalize_lenient(root);
  // components() has already dropped inner "." parts, so "a/./b" passes while "./a" and any ".."
  // are refused.
  for (auto c : components(path)) {
    if (c == "." || c == "..") return fail(CommandError(containment_error(path, root)));
  }
  fs::path target = !path.empty() && path[0] == '/' ? fs::path(path) : resolved_root / path;
  const fs::path resolved_file = canonicalize_lenient(target);
  // Compared after links are resolved on both sides, so a link inside the root that leads out of
  // it is refused.
  if (!path_is_within(resolved_file, resolved_root)) {
    return fail(CommandError(containment_error(path, root)));
  }

  auto head = git_command(root, {"diff", "HEAD", "--", path});
  if (!head) return fail(CommandError(head.error()));
  std::string diff;
  // Without a first commit HEAD names nothing and the command fails; the working tree is then
  // compared with the index.
  if (head->succeeded()) {
    diff = std::move(head->stdout_text);
  } else {
    auto index = git_command(root, {"diff", "--", path});
    if (!index) return fail(CommandError(index.error()));
    diff = std::move(index->stdout_text);
  }
  if (!diff.empty()) return diff;

  // An empty diff means either an unchanged tracked file or one git does not know. --error-unmatch
  // makes ls-files fail for the latter, whose content is then shown as all new.
  auto tracked = git_command(root, {"ls-files", "--error-unmatch", "--", path});
  if (tracked && tracked->succeeded()) return std::string();
  return untracked_diff(resolved_file, shown_path(resolved_file, resolved_root));
}

std::string new_file_diff(std::string_view shown, std::string_view bytes) {
  std::string out;
  if (binary_prefix(bytes)) {
    out.append("Binary files /dev/null and b/").append(shown).append(" differ\n");
    return out;
  }
  // `lines` holds views into this string, so it must stay alive and unchanged until the output is
  // built.
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      // Text after the last newline is a line of its own, but a closing newline adds no empty one:
      // "a\nb" and "a\nb\n" both give two lines.
      if (!rest.empty()) lines.push_back(rest);
      break;
    }
    auto line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  const std::size_t count = lines.size();
  // A hunk without lines starts at 0: an empty file gives "+0,0", a two-line file "+1,2".
  const std::size_t first = count > 0 ? 1 : 0;
  out.append("diff --git a/").append(shown).append(" b/").append(shown).append("\n");
  out.append("new file mode 100644\n");
  out.append("--- /dev/null\n");
  out.append("+++ b/").append(shown).append("\n");
  out.append("@@ -0,0 +")
      .append(std::to_string(first))
      .append(",")
      .append(std::to_string(count))
      .append(" @@\n");
  for (auto line : lines) out.append("+").append(line).append("\n");
  return out;
}

// Starts with the same two header lines as new_file_diff, then puts a notice where the hunk would
// be.
std::string large_new_file_note(std::string_view shown, std::uint64_t size) {
  std::string out;
  out.append("diff --git a/").append(shown).append(" b/").append(shown).append("\n");
  out.append("new file mode 100644\n");
  out.append("Arquivo novo grande demais para mostrar: b/")
      .append(shown)
      .append(" (")
      .append(std::to_string(size))
      .append(" bytes; limite de ")
      .append(std::to_string(kNewFileDiffLimit))
      .append(" bytes)\n");
  return out;
}

}  // namespace kestrun::workspace::git
