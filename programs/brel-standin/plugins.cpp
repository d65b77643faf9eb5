// brel plugin ... (stand-in):
//
//   brel plugin marketplace add OWNER/NAME   a git clone of
//                                            $BREL_STANDIN_MARKETPLACE_BASE/OWNER/NAME.git
//   brel plugin marketplace remove NAME
//   brel plugin install [--force] PLUGIN@MARKETPLACE
//   brel plugin uninstall PLUGIN@MARKETPLACE
//
// Records go to <config>/marketplaces.json and
// <config>/plugins/installed_plugins.json; clones to
// <config>/plugins/cache/marketplaces/<name>, where <config> is NOX_CONFIG_DIR
// (under HOME when relative) or ~/.brel. A marketplace is named by its
// catalogue's "name", else by the repository's name.
//
// Test switches (environment):
//   BREL_STANDIN_PLUGIN_LOG=FILE      each command line is appended to FILE
//   BREL_STANDIN_PLUGIN_FAIL=WORD     the switches below apply only to the
//                                     command "add", "remove", "install" or
//                                     "uninstall" (unset: to every one)
//   BREL_STANDIN_SLEEP_MS=N           wait N ms first
//   BREL_STANDIN_STDERR_TEXT=TEXT     write TEXT to standard error
//   BREL_STANDIN_STDOUT_TEXT=TEXT     write TEXT to standard output
//   BREL_STANDIN_KILL_SELF=1          end by SIGKILL
//   BREL_STANDIN_EXIT_CODE=N          exit with N without doing the work
#include "plugins.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "environment.hpp"

// POSIX leaves this declaration to the program; run_git passes it on so that git sees the same
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

using standin::config_dir;

fs::path marketplaces_file() {
  return config_dir() / "marketplaces.json";
}
fs::path installed_file() {
  return config_dir() / "plugins" / "installed_plugins.json";
}
fs::path clones_dir() {
  return config_dir() / "plugins" / "cache" / "marketplaces";
}

// Gives `fallback` for a file that can't be opened or doesn't parse: with exceptions turned off,
// the parser returns a discarded value instead of throwing. Valid JSON of an unexpected shape
// comes back as it is, so callers still check the types they rely on.
json read_json(const fs::path& path, json fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto j = json::parse(text, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// Writes a ".tmp" file beside the target and renames it over, so a reader finds the old records or
// the new ones, not half a file. An error from create_directories isn't tested here: without the
// folder the stream fails to open and the check on `out` returns false.
bool write_json(const fs::path& path, const json& value) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path temp = path;
  temp += ".tmp";
  {
    // The block ends before the rename so that the stream is closed and its buffer written out
    // under the temporary name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << "\n";
    if (!out) return false;
  }
  fs::rename(temp, path, ec);
  return !ec;
}

// Returns the exit status 1 so that a command can end with `return fail(...)`; a wrong command
// line gets 2 from usage().
int fail(const std::string& text) {
  std::cerr << "brel: " << text << "\n";
  return 1;
}

// UTC time such as 2024-01-31T08:05:09Z: 20 characters and the terminator, well inside the buffer.
std::string iso_now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The scripted failure of a test, when it applies to `word`; none to go on.
std::optional<int> scripted(const std::string& word) {
  // With the word set to "install", an "add" returns here, before the wait, the texts and the exit
  // code. With it unset, the switches apply to whichever command is run.
  if (auto only = standin::env_value("BREL_STANDIN_PLUGIN_FAIL"); only && *only != word)
    return std::nullopt;
  if (auto ms = standin::env_value("BREL_STANDIN_SLEEP_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms->c_str())));
  // Flushed at once because the SIGKILL below ends the process without writing out buffered text.
  if (auto text = standin::env_value("BREL_STANDIN_STDOUT_TEXT")) std::cout << *text << std::flush;
  if (auto text = standin::env_value("BREL_STANDIN_STDERR_TEXT")) std::cerr << *text << std::flush;
  if (standin::env_value("BREL_STANDIN_KILL_SELF")) ::kill(::getpid(), SIGKILL);
  // A value of 0, or one that isn't a number, counts as no failure and the command does its real
  // work.
  if (auto code = standin::env_value("BREL_STANDIN_EXIT_CODE");
      code && std::atoi(code->c_str()) != 0)
    return std::atoi(code->c_str());
  return std::nullopt;
}

// Runs git without a shell, so spaces in a path need no quoting. args[0] must be the program's own
// name, as argv expects. Returns git's exit status, or -1 when it couldn't be started or was ended
// by a signal; callers need only compare with 0.
int run_git(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn; the cast is there
  // because the argv type lacks const.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first of the two places that holds a JSON object wins. A file that is missing, broken or not
// an object reads as something other than an object, and the next place is tried.
std::optional<json> clone_catalog(const fs::path& clone) {
  for (const char* rel : {".brel-plugin/marketplace.json", ".claude-plugin/marketplace.json"}) {
    json j = read_json(clone / rel, nullptr);
    if (j.is_object()) return j;
  }
  return std::nullopt;
}

// The result points into `file`, so it holds only until that array is changed. A file without a
// "marketplaces" array gives null, like an unknown name.
json* find_marketplace(json& file, const std::string& name) {
  if (!file.contains("marketplaces") || !file["marketplaces"].is_array()) return nullptr;
  for (auto& m : file["marketplaces"])
    if (m.is_object() && m.value("name", "") == name) return &m;
  return nullptr;
}

// Clones into a staging folder first, since the final name may come from the catalogue inside the
// clone. The record is written last, so a failed clone, a duplicate name or a failed move leaves
// marketplaces.json as it was.
int marketplace_add(const std::string& repository) {
  auto base = standin::env_value("BREL_STANDIN_MARKETPLACE_BASE");
  if (!base) return fail("no marketplace source (BREL_STANDIN_MARKETPLACE_BASE)");
  // For "acme/tools" this tries BASE/acme/tools.git, then BASE/acme/tools.
  fs::path source = fs::path(*base) / (repository + ".git");
  if (!fs::exists(source)) source = fs::path(*base) / repository;
  std::error_code ec;
  fs::create_directories(clones_dir(), ec);
  // The process id keeps two adds running at once apart, and being beside the final folder lets
  // the rename below stay on one file system. A leftover of the same name is removed because git
  // refuses to clone into a folder that isn't empty.
  const fs::path staging = clones_dir() / (".adding-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  if (run_git({"git", "clone", "-q", source.string(), staging.string()}) != 0) {
    fs::remove_all(staging, ec);
    return fail("could not clone " + repository);
  }
  // "acme/tools" gives "tools". Without a slash, rfind returns npos, adding 1 wraps to 0 and the
  // whole text is the name.
  std::string name = repository.substr(repository.rfind('/') + 1);
  if (auto catalog = clone_catalog(staging); catalog && (*catalog)["name"].is_string())
    name = (*catalog)["name"].get<std::string>();
  json file = read_json(marketplaces_file(), json{{"marketplaces", json::array()}});
  // Tested before the final folder is touched, so a second add leaves the existing clone in place.
  if (find_marketplace(file, name)) {
    fs::remove_all(staging, ec);
    return fail("marketplace already added: " + name);
  }
  const fs::path clone = clones_dir() / name;
  // A folder left without a record would make the rename fail. The rename sets `ec` anew, so the
  // test after it concerns the move alone.
  fs::remove_all(clone, ec);
  fs::rename(staging, clone, ec);
  if (ec) return fail("could not place the clone: " + ec.message());
  // Covers a file that parsed but has no "marketplaces" array.
  if (!file["marketplaces"].is_array()) file["marketplaces"] = json::array();
  file["marketplaces"].push_back(
      json{{"name", name}, {"sourceUri", repository}, {"installLocation", clone.string()}});
  if (!write_json(marketplaces_file(), file)) return fail("could not write marketplaces.json");
  std::cout << "added marketplace " << name << "\n";
  return 0;
}

// The record goes first and the clone after it: if the file can't be written, both are still
// there. An unknown name changes nothing.
int marketplace_remove(const std::string& name) {
  json file = read_json(marketplaces_file(), json{{"marketplaces", json::array()}});
  if (!find_marketplace(file, name)) return fail("unknown marketplace: " + name);
  json kept = json::array();
  // Drops every record of that name and keeps entries that aren't objects.
  for (auto& m : file["marketplaces"])
    if (!(m.is_object() && m.value("name", "") == name)) kept.push_back(m);
  file["marketplaces"] = kept;
  if (!write_json(marketplaces_file(), file)) return fail("could not write marketplaces.json");
  std::error_code ec;
  fs::remove_all(clones_dir() / name, ec);
  std::cout << "removed marketplace " << name << "\n";
  return 0;
}

// Finds the clone, then the plugin's entry in its catalogue, copies the plugin's folder into the
// cache and records it last, so a failed copy adds no record.
int plugin_install(const std::string& spec, bool force) {
  const auto at = spec.find('@');
  if (at == std::string::npos) return fail("expected PLUGIN@MARKETPLACE: " + spec);
  // Split at the first '@': "lint@acme" gives plugin "lint" and marketplace "acme".
  const std::string plugin = spec.substr(0, at);
  const std::string market = spec.substr(at + 1);
  // The marketplace by its record's name, else by the name its catalogue gives.
  json markets = read_json(marketplaces_file(), json::object());
  fs::path clone;
  if (find_marketplace(markets, market)) {
    clone = clones_dir() / market;
  } else if (markets.contains("marketplaces") && markets["marketplaces"].is_array()) {
    // Reached when no record has the asked name. Each recorded clone's catalogue is read, and the
    // last one that gives the name wins, as the loop doesn't stop at a match.
    for (auto& m : markets["marketplaces"]) {
      if (!m.is_object() || !m["name"].is_string()) continue;
      fs::path candidate = clones_dir() / m["name"].get<std::string>();
      auto c = clone_catalog(candidate);
      if (c && c->value("name", "") == market) clone = candidate;
    }
  }
  if (clone.empty()) return fail("unknown marketplace: " + market);
  auto catalog = clone_catalog(clone);
  if (!catalog) return fail("marketplace " + market + " has no catalogue");
  std::optional<json> entry;
  if ((*catalog)["plugins"].is_array())
    for (auto& p : (*catalog)["plugins"])
      if (p.is_object() && p.value("name", "") == plugin) entry = p;
  // An entry whose "source" isn't a string is reported as not found too.
  if (!entry || !(*entry)["source"].is_string())
    return fail("plugin " + plugin + " not found in " + market);
  // The source folder is built in steps: the clone, then "pluginRoot" if the catalogue has one,
  // then the entry's "source". With "plugins" and "lint" that is CLONE/plugins/lint.
  fs::path from = clone;
  if ((*catalog)["metadata"].is_object() && (*catalog)["metadata"]["pluginRoot"].is_string())
    from /= (*catalog)["metadata"]["pluginRoot"].get<std::string>();
  from /= (*entry)["source"].get<std::string>();

  json installed = read_json(installed_file(), json{{"version", 2}, {"plugins", json::object()}});
  if (!installed["plugins"].is_object()) installed["plugins"] = json::object();
  // Refused before the cache is touched. With --force the folder is emptied below and the record
  // replaced.
  if (installed["plugins"].contains(spec) && !force)
    return fail("plugin already installed: " + spec + " (use --force)");
  // Without a version, "lint@acme" goes to cache/acme/lint/local.
  const std::string version = entry->value("version", "local");
  const fs::path target = config_dir() / "plugins" / "cache" / market / plugin / version;
  std::error_code ec;
  // Files of an earlier install must go first: the copy doesn't overwrite, so one that already
  // exists would be an error. The folder is then made again with its parents, which the copy
  // wouldn't create.
  fs::remove_all(target, ec);
  fs::create_directories(target, ec);
  fs::copy(from, target, fs::copy_options::recursive, ec);
  if (ec) return fail("could not copy " + plugin + ": " + ec.message());
  // A fresh one-element array, so installing again replaces the earlier record instead of adding a
  // second.
  installed["plugins"][spec] = json::array({json{{"scope", "user"},
                                                 {"installPath", target.string()},
                                                 {"version", version},
                                                 {"installedAt", iso_now()}}});
  if (!write_json(installed_file(), installed))
    return fail("could not write installed_plugins.json");
  std::cout << "installed " << spec << "\n";
  return 0;
}

// Rewrites the records before deleting files, so a failed write leaves the installed copy in
// place.
int plugin_uninstall(const std::string& spec) {
  json installed = read_json(installed_file(), json::object());
  if (!installed.contains("plugins") || !installed["plugins"].is_object() ||
      !installed["plugins"].contains(spec))
    return fail("plugin not installed: " + spec);
  // Copied out because the erase below destroys the original, and the install path is needed
  // afterwards.
  json records = installed["plugins"][spec];
  installed["plugins"].erase(spec);
  if (!write_json(installed_file(), installed))
    return fail("could not write installed_plugins.json");
  const fs::path cache = config_dir() / "plugins" / "cache";
  if (records.is_array() && !records.empty() && records[0]["installPath"].is_string()) {
    fs::path path = records[0]["installPath"].get<std::string>();
    // cache/acme/lint/local gives "acme/lint/local" and is deleted. A result that starts with ".."
    // or is empty, as when only one of the paths is absolute, leaves the files alone.
    auto rel = path.lexically_relative(cache);
    std::error_code ec;
    if (!rel.empty() && *rel.begin() != "..") fs::remove_all(path, ec);
  }
  std::cout << "uninstalled " << spec << "\n";
  return 0;
}

void log_line(const std::vector<std::string>& args) {
  auto file = standin::env_value("BREL_STANDIN_PLUGIN_LOG");
  if (!file) return;
  std::string line = "plugin";
  for (const auto& a : args) line += " " + a;
  // The temporary stream closes at the end of this statement, so the line is in the file even if a
  // switch then kills the process.
  std::ofstream(*file, std::ios::app) << line << "\n";
}

int usage(const std::string& why) {
  std::cerr << "brel: " << why << "\n"
            << "usage: brel plugin marketplace add OWNER/NAME | brel plugin marketplace remove "
               "NAME | brel plugin install [--force] SPEC | brel plugin uninstall SPEC\n";
  return 2;
}

}  // namespace

// The line is logged before anything is checked, so refused, failed and killed commands appear in
// the log too. The command's form is checked before its scripted failure: a wrong command line
// gets the usage text and 2 whatever the switches say.
int run_plugin_command(const std::vector<std::string>& args) {
  log_line(args);
  if (args.size() == 3 && args[0] == "marketplace" && args[1] == "add") {
    if (auto code = scripted("add")) return *code;
    return marketplace_add(args[2]);
  }
  if (args.size() == 3 && args[0] == "marketplace" && args[1] == "remove") {
    if (auto code = scripted("remove")) return *code;
    return marketplace_remove(args[2]);
  }
  if (!args.empty() && args[0] == "install") {
    // "install --force" alone has two words, so "--force" is taken as the SPEC and refused for
    // want of an '@'; "install a b" gets the usage text.
    const bool force = args.size() == 3 && args[1] == "--force";
    if (args.size() != (force ? 3u : 2u)) return usage("install takes [--force] SPEC");
    if (auto code = scripted("install")) return *code;
    return plugin_install(args.back(), force);
  }
  if (args.size() == 2 && args[0] == "uninstall") {
    if (auto code = scripted("uninstall")) return *code;
    return plugin_uninstall(args[1]);
  }
  return usage("unknown plugin command");
}
