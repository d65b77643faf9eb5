/*
 * Reports whether first-run setup is over and what there is of the brel folder and program, and
 * records the end of setup. The status looks for the agent data first, then for a program, and
 * runs that program for its version only when both were found. The one state shared between calls
 * is setup.json: setup_finish writes it, and its presence is what the status reports as done.
 */
#include "src/setup/setup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/build_stamp.hpp"
#include "core/files/dirs.hpp"
#include "core/files/paths.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/setup/import_fs.hpp"

namespace kestrun::setup {

namespace {

constexpr std::chrono::seconds kVersionProbeLimit{5};

// Lossy conversion, so a path with malformed bytes can still go into the JSON reply.
std::string text_of(const fs::path& p) {
  return utf8_lossy(p.native());
}

// The brel folder holds agent data when its agent folder has one of the
// agent program's own markers.
bool holds_agent_data(const fs::path& agent) {
  return is_folder(agent / "sessions") || is_plain_file(agent / "config.yml") ||
         is_plain_file(agent / "agent.db");
}

}  // namespace

std::string app_version() {
  return std::string(build_stamp::version());
}

std::optional<fs::path> own_executable_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self.parent_path();
}

// An unset PATH leaves the field without a value, so no PATH entry is searched. A PATH that is set
// but empty is kept and later gives one empty entry.
BrelSearch BrelSearch::from_process(const std::optional<fs::path>& executable_dir) {
  BrelSearch s;
  if (const char* path = std::getenv("PATH")) s.path_variable = std::string(path);
  s.home = home_dir();
  if (executable_dir) s.excluded = *executable_dir / "brel";
  return s;
}

std::optional<fs::path> locate_user_brel(const BrelSearch& search) {
  std::vector<fs::path> folders;
  if (search.path_variable) {
    std::string_view rest = *search.path_variable;
    // Empty entries are kept: "/a::/b" gives "/a", "" and "/b". The empty one yields the bare
    // candidate "brel", which is relative to the working folder.
    while (true) {
      std::size_t colon = rest.find(':');
      folders.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (!search.home.empty()) {
    folders.push_back(search.home / ".bun" / "bin");
    folders.push_back(search.home / ".brel" / "bin");
  }
  std::optional<std::string> excluded;
  if (search.excluded) excluded = normalize_path(*search.excluded);
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / "brel";
    if (!is_plain_file(candidate)) continue;
    // The excluded copy is stepped over instead of ending the search, so a user's own program
    // later in the list is still found.
    if (excluded && normalize_path(candidate) == *excluded) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> probe_brel_version(const fs::path& program) {
  ChildCommand cmd;
  // A bare name (from an empty PATH entry) means the working folder, never
  // another PATH lookup.
  cmd.program =
      program.native().find('/') == std::string::npos ? "./" + program.native() : program.native();
  cmd.args = {"--version"};
  apply_child_env(cmd);
  auto ran = run_with_timeout(cmd, kVersionProbeLimit);
  if (!ran || ran->exit_code != 0) return std::nullopt;
  std::string_view text = trim_unicode_space(ran->out);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Can start a child process, so a call may take as long as the version probe allows. "binary" and
// "version" are left out when unknown, not set to null.
nlohmann::ordered_json setup_status_for(const std::optional<fs::path>& executable_dir) {
  fs::path app_root = config_dir();
  nlohmann::ordered_json windows;
  if (auto brel = brel_config_dir()) {
    fs::path agent = *brel / "agent";
    bool found = holds_agent_data(agent);
    windows["found"] = found;
    windows["root"] = text_of(*brel);
    windows["agentDir"] = text_of(agent);
    if (found) {
      if (auto program = locate_user_brel(BrelSearch::from_process(executable_dir))) {
        windows["binary"] = text_of(*program);
        if (auto version = probe_brel_version(*program)) windows["version"] = *version;
      }
    }
  } else {
    // The three members are filled in here too, so a reader finds them whether or not there is a
    // brel folder.
    windows["found"] = false;
    windows["root"] = "";
    windows["agentDir"] = "";
  }
  nlohmann::ordered_json reply;
  // Only the presence of a regular file counts; its contents are not read.
  reply["done"] = is_plain_file(app_root / "setup.json");
  reply["appRoot"] = text_of(app_root);
  reply["windows"] = std::move(windows);
  return reply;
}

nlohmann::ordered_json setup_status() {
  return setup_status_for(own_executable_dir());
}

CmdResult<void> setup_finish(const std::string& summary) {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number when made
  // unsigned, so 0 is written instead.
  std::uint64_t at =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(duration_cast<milliseconds>(since_epoch).count());
  nlohmann::json file = {{"at", at}, {"summary", summary}, {"version", app_version()}};
  auto written = write_json_pretty(config_dir() / "setup.json", file);
  if (!written) return fail(CommandError(std::move(written).error()));
  return {};
}

}  // namespace kestrun::setup
