#include "environment.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace standin {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

long long env_int(const char* name, long long fallback) {
  auto value = env_value(name);
  if (!value) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(value->c_str(), &end, 10);
  // The whole value must be a number: "12" gives 12, while "12ms" stops at the m and gives the
  // fallback.
  return (end && *end == '\0') ? n : fallback;
}

fs::path config_dir() {
  fs::path home = env_value("HOME").value_or("/");
  if (auto named = env_value("NOX_CONFIG_DIR"))
    return fs::path(*named).is_absolute() ? fs::path(*named) : home / *named;
  return home / ".brel";
}

fs::path agent_dir() {
  // Taken as given: unlike NOX_CONFIG_DIR, a relative path here is not joined to HOME.
  if (auto dir = env_value("NOX_CODING_AGENT_DIR")) return *dir;
  return config_dir() / "agent";
}

bool session_at_first_prompt() {
  return env_value("BREL_STANDIN_SESSION_AT_FIRST_PROMPT") == "1";
}

void log_request(const std::string& type, bool no_session) {
  static const std::optional<std::string> file = env_value("BREL_STANDIN_REQUEST_LOG");
  if (!file) return;
  // One write per line in append mode: the lines of several stand-ins never mix.
  std::string line = type + (no_session ? "\tno-session\n" : "\tsession\n");
  std::ofstream out(*file, std::ios::app | std::ios::binary);
  out << line << std::flush;
}

int exit_code() {
  return static_cast<int>(env_int("BREL_STANDIN_EXIT_CODE", 0));
}

void pace() {
  static const std::chrono::milliseconds delay(env_int("BREL_STANDIN_DELAY_MS", 0));
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

}  // namespace standin
