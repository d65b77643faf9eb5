/*
 * Reports the folders and files the agent and the app use, and ties the agent commands' names to
 * the functions that serve them. Each binding lists the keys of the call's named arguments in the
 * order of the function's parameters. A Registry parameter gets no key, since it is not part of
 * what the interface sends.
 */
#include "core/files/dirs.hpp"
#include "core/text/utf8.hpp"
#include "src/agent/approvals.hpp"
#include "src/agent/processes.hpp"
#include "src/commands/builtin.hpp"
#include "src/commands/modules.hpp"

namespace kestrun::commands {

CmdResult<nlohmann::ordered_json> brel_paths() {
  fs::path home = home_dir();
  if (home.empty()) return fail(CommandError("diretório home desconhecido"));
  fs::path agent = agent_dir();
  auto app_data = app_data_dir();
  if (!app_data) return fail(CommandError(app_data.error()));
  auto chat = chat_dir();
  if (!chat) return fail(CommandError(chat.error()));
  // Path bytes need not be UTF-8, while nlohmann by default throws when it dumps a string that is
  // not, hence the lossy conversion.
  auto text = [](const fs::path& p) { return utf8_lossy(p.native()); };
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

void wire_agent_commands(Wiring& w) {
  w.bind("brel_paths", &brel_paths);
  w.bind("brel_spawn", &agent::brel_spawn, "procId", "cwd", "resume", "extraArgs", "area", "images",
         "onEvent");
  w.bind("brel_write", &agent::brel_write, "procId", "line");
  // brel_kill is overloaded, so the cast picks the form without a grace time; the interface cannot
  // choose one.
  w.bind("brel_kill",
         static_cast<void (*)(agent::Registry&, const std::string&)>(&agent::brel_kill), "procId");
  w.bind("brel_kill_all", &agent::brel_kill_all);
  w.bind("brel_cli", &agent::brel_cli, "args", "cwd", "timeoutMs");
  w.bind("brel_info", &agent::brel_info);
  w.bind("approval_grants_list", &agent::approvals::approval_grants_list);
  w.bind("approval_grants_remove", &agent::approvals::approval_grants_remove, "key");
  w.bind("approval_grants_clear", &agent::approvals::approval_grants_clear);
}

}  // namespace kestrun::commands
