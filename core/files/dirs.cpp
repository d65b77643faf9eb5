/*
 * Builds the program's folder paths from environment variables, falling back to places under the
 * home folder. home_dir and config_dir_name feed config_dir, the default base of the agent and
 * chat folders; application data and state follow a separate chain through app_data_dir. Nothing
 * is cached, so a changed variable counts from the next call. Only chat_dir creates anything on
 * disk.
 */
#include "core/files/dirs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/files/paths.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"

namespace kestrun {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto h = env_nonempty("HOME")) return *h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir) {
    return out->pw_dir;
  }
  return {};
}

namespace {
bool is_dir_following(const fs::path& p) {
  return is_folder(p);
}
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

fs::path config_dir_name() {
  if (auto v = env_nonempty("KESTRUN_CONFIG_DIR")) return *v;
  fs::path home = home_dir();
  // A plain file named .kestrun does not count as the folder, while .brel-app counts even as a
  // dangling link.
  if (!is_dir_following(home / ".kestrun") && exists_no_follow(home / ".brel-app")) {
    return ".brel-app";
  }
  return ".kestrun";
}

fs::path config_dir() {
  // An absolute KESTRUN_CONFIG_DIR replaces the home part, because joining with an absolute path
  // discards the left side.
  return home_dir() / config_dir_name();
}

fs::path agent_dir() {
  if (auto v = env_nonempty("KESTRUN_AGENT_DIR")) return *v;
  return config_dir() / "agent";
}

std::optional<fs::path> brel_config_dir() {
  fs::path candidate;
  if (auto v = env_nonempty("NOX_CONFIG_DIR")) {
    candidate = home_dir() / *v;
  } else {
    candidate = home_dir() / ".brel";
  }
  // Compared as normalised text, so a trailing slash on either side does not hide that both are
  // the same folder.
  if (normalize_path(candidate) == normalize_path(config_dir())) return std::nullopt;
  return candidate;
}

Result<fs::path> chat_dir() {
  fs::path dir = config_dir() / "chat";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail("não foi possível criar a pasta do Chat (" + utf8_lossy(dir.native()) +
                "): " + os_error_text(ec));
  }
  return dir;
}

Result<fs::path> app_data_dir() {
  if (auto x = env_nonempty("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) {
    return fs::path(*x) / kAppIdentifier;
  }
  fs::path home = home_dir();
  if (home.empty()) return fail("no home directory found for the application data folder");
  return home / ".local" / "share" / kAppIdentifier;
}

std::string state_profile_name() {
  auto v = env_nonempty("KESTRUN_CONFIG_DIR");
  if (!v || *v == ".kestrun") return {};
  std::string text = utf8_lossy(*v);
  std::string kept;
  // Dropping every other character, slashes included, leaves a single path component. Leading dots
  // go afterwards: ".kestrun-dev" gives "kestrun-dev", and a value of dots alone gives no profile.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      kept.push_back(static_cast<char>(c));
    }
  }
  size_t first = kept.find_first_not_of('.');
  return first == std::string::npos ? std::string() : kept.substr(first);
}

Result<fs::path> app_state_file() {
  // The override is taken as it is, with no profile folder added below it.
  if (auto s = env_nonempty("KESTRUN_STATE_DIR")) return fs::path(*s) / "state.json";
  auto data = app_data_dir();
  if (!data) return fail(data.error());
  std::string profile = state_profile_name();
  return profile.empty() ? *data / "state.json" : *data / profile / "state.json";
}

Result<fs::path> state_dir() {
  if (auto s = env_nonempty("KESTRUN_STATE_DIR")) return fs::path(*s);
  return app_data_dir();
}

}  // namespace kestrun
