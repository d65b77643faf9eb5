/*
 * Gathers the home, agent, app data and chat locations into one JSON object and binds that command
 * by name. The first location that cannot be had ends the call with an error, so a partial object
 * is not returned.
 */
#include "src/commands/builtin.hpp"
#include "src/commands/modules.hpp"
#include "src/dirs.hpp"
#include "src/utf8.hpp"

namespace kestrun_lib::commands {

CmdResult<nlohmann::ordered_json> brel_paths() {
  fs::path home = home_dir();
  if (home.empty()) return fail(CommandError("diretório home desconhecido"));
  fs::path agent = agent_dir();
  auto app_data = app_data_dir();
  if (!app_data) return fail(CommandError(app_data.error()));
  auto chat = chat_dir();
  if (!chat) return fail(CommandError(chat.error()));
  auto text = [](const fs::path& p) { return utf8_lossy(p.native()); };
  // An ordered object keeps the members in the order they are assigned here.
  nlohmann::ordered_json j;
  j["home"] = text(home);
  j["agentDir"] = text(agent);
  j["sessionsDir"] = text(agent / "sessions");
  j["configYml"] = text(agent / "config.yml");
  j["userMcpJson"] = text(agent / "mcp.json");
  j["appDataDir"] = text(*app_data);
  j["chatRoot"] = text(*chat);
  return j;
}

void wire_app_commands(Wiring& w) {
  w.bind("brel_paths", &brel_paths);
}

}  // namespace kestrun_lib::commands
