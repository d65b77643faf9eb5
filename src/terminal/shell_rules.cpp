/*
 * Decides which shell path a terminal starts and which SHELL edit its child gets. A ShellSystem
 * holds the inputs; choose_shell builds an allow-list from it and walks that list three times,
 * from equal text to same resolved file to same program name, so a strict match late in the list
 * beats a loose one near its start. A match returns the list's own entry, not the text of the
 * request.
 */
#include "src/terminal/shell_rules.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "core/files/file_read.hpp"
#include "core/files/line_reader.hpp"
#include "core/files/paths.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::terminal {

namespace fs = std::filesystem;

namespace {

// The allow-list: the system's login shells, then the default shell.
std::vector<std::string> allowed_shells(const ShellSystem& system) {
  std::vector<std::string> entries;
  auto bytes = read_whole_file(system.shells_file);
  // A file that cannot be read or is not UTF-8 adds nothing, which leaves the default shell as the
  // only candidate.
  if (bytes && utf8_valid(*bytes)) entries = parse_shells_file(*bytes);
  std::string fallback = default_shell(system);
  if (!trim_unicode_space(fallback).empty()) entries.push_back(std::move(fallback));
  return entries;
}

// The path with links resolved, or the text itself when that fails.
std::string canonical_text(const std::string& text) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(text), ec);
  return normalize_path(ec ? fs::path(text) : resolved);
}

// The last component when it is a plain name, else the whole text.
std::string program_name(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  size_t slash = t.rfind('/');
  std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  // "/usr/bin/zsh/" gives "zsh", while "/" is trimmed down to nothing and comes back whole.
  if (last.empty() || last == "." || last == "..") return text;
  return std::string(last);
}

}  // namespace

ShellSystem ShellSystem::from_process() {
  ShellSystem system;
  const char* shell = ::getenv("SHELL");
  if (shell && utf8_valid(shell)) system.shell_var = shell;
  // A SHELL that is set but not UTF-8 also stops here: both optionals stay empty, so the default
  // is "/bin/bash" and no SHELL edit is made.
  if (shell) return system;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no figure, hence the fixed size. The strings in `entry` point
  // into this buffer, so it must live until pw_shell is copied.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_shell && *found->pw_shell) {
    system.login_shell = found->pw_shell;
  }
  return system;
}

std::string default_shell(const ShellSystem& system) {
  return system.shell_var.value_or("/bin/bash");
}

std::vector<std::string> parse_shells_file(std::string_view text) {
  std::vector<std::string> entries;
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    // The '#' test follows the trim, so an indented comment is dropped too; a '#' further along
    // stays in the entry.
    if (!line.empty() && line.front() != '#') entries.emplace_back(line);
  });
  return entries;
}

CmdResult<std::string> choose_shell(const std::optional<std::string>& requested,
                                    const ShellSystem& system) {
  if (!requested || trim_unicode_space(*requested).empty()) return default_shell(system);
  const std::string request(trim_unicode_space(*requested));
  const std::vector<std::string> entries = allowed_shells(system);

  const std::string request_text = normalize_path(request);
  for (const auto& entry : entries) {
    if (normalize_path(entry) == request_text) return entry;
  }
  // A relative request is resolved here against the process's working directory.
  const std::string request_file = canonical_text(request);
  for (const auto& entry : entries) {
    if (canonical_text(entry) == request_file) return entry;
  }
  // With "/usr/bin/zsh" listed, a request for "zsh" or "/opt/zsh" ends up here and starts the
  // listed one.
  const std::string request_name = program_name(request);
  if (!request_name.empty()) {
    const std::string wanted = normalize_path(request_name);
    for (const auto& entry : entries) {
      if (normalize_path(program_name(entry)) == wanted) return entry;
    }
  }
  return fail(CommandError("o shell '" + request +
                           "' não é permitido; use o shell padrão ou um instalado no sistema"));
}

std::vector<EnvChange> login_shell_edits(const ShellSystem& system) {
  if (!system.login_shell) return {};
  return {EnvChange{"SHELL", *system.login_shell}};
}

}  // namespace kestrun::terminal
