// A brel folder and the application's folders in a throw-away home: session
// files with their sub-agent folders, the settings files and item folders the
// import scan lists, an MCP configuration and a plugin registry with its
// cache. Each test builds only what it needs through the helpers; `populate`
// lays out one of everything.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/setup/import_fs.hpp"
#include "tests/unit/support/test_env.hpp"

namespace kestrun_test {

namespace fs = std::filesystem;

class BrelTreeFixture {
 public:
  BrelTreeFixture() {
    fs::create_directories(home);
    fs::create_directories(dir / "tmp");
    env.set("HOME", home.string())
        .set("TMPDIR", (dir / "tmp").string())
        .unset("KESTRUN_CONFIG_DIR")
        .unset("KESTRUN_AGENT_DIR")
        .unset("NOX_CONFIG_DIR");
  }

  kestrun::setup::ImportDirs dirs() const { return {app, agent, brel}; }

  // brel/<relative> with the given bytes (parents created).
  fs::path file(const fs::path& relative, const std::string& content = "x") const {
    write_file(brel / relative, content);
    return brel / relative;
  }
  fs::path folder(const fs::path& relative) const {
    fs::create_directories(brel / relative);
    return brel / relative;
  }

  // A session file the session listing accepts: a header and one message.
  static std::string session_text(const std::string& id, const std::string& title = "t",
                                  const std::string& extra = "") {
    nlohmann::json header = {{"type", "session"}, {"id", id}, {"cwd", "/w"}, {"title", title}};
    return header.dump() + "\n" + R"({"type":"message","message":{"role":"user","content":"oi"}})" +
           "\n" + extra;
  }
  // <root>/sessions/<project>/<name>.jsonl; `subagents` are written into the
  // side folder <name>/ beside it.
  static fs::path session_in(const fs::path& agent_folder, const std::string& project,
                             const std::string& name, const std::string& id,
                             const std::vector<std::string>& subagents = {},
                             const std::string& extra = "") {
    fs::path path = agent_folder / "sessions" / project / (name + ".jsonl");
    write_file(path, session_text(id, "t", extra));
    for (const std::string& sub : subagents) {
      write_file(agent_folder / "sessions" / project / name / sub, session_text(id + "-" + sub));
    }
    return path;
  }
  fs::path session(const std::string& project, const std::string& name, const std::string& id,
                   const std::vector<std::string>& subagents = {},
                   const std::string& extra = "") const {
    return session_in(brel / "agent", project, name, id, subagents, extra);
  }
  fs::path app_session(const std::string& project, const std::string& name,
                       const std::string& id) const {
    return session_in(agent, project, name, id);
  }

  static void set_mtime(const fs::path& path, time_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  void brel_mcp(const nlohmann::json& document) const {
    write_file(brel / "agent/mcp.json", document.dump());
  }
  void brel_plugins(const nlohmann::json& document) const {
    write_file(brel / "plugins/installed_plugins.json", document.dump());
  }
  fs::path app_mcp() const { return agent / "mcp.json"; }
  fs::path app_plugins() const { return app / "plugins/installed_plugins.json"; }

  // One of everything the scan lists.
  void populate() const {
    session("p", "older", "s-older");
    session("p", "newer", "s-newer", {"a.jsonl", "b.jsonl", "notes.txt"});
    file("agent/AGENTS.md", "instructions");
    file("agent/models.yml", "models: []\n");
    for (const char* name : {"a", "b", "c"})
      file(fs::path("agent/skills/review") / name, "0123456789");
    file("agent/agents/helper.md", "agent");
    file("agent/tools/lint.sh", "#!/bin/sh\n");
    file("agent/cache/tiny-models/org/Whisper-small/model.bin", "weights");
    file("agent/predict/models--org--name/w.bin", "w");
    folder("agent/predict/cache");
    file("agent/mcp/run.sh", "#!/bin/sh\n");
    file("bin/a", "a");
    brel_mcp({{"mcpServers",
               {{"local",
                 {{"command", (brel / "agent/mcp/run.sh").string()},
                  {"args", {(brel / "bin/a").string()}}}},
                {"web", {{"url", "https://example.test/mcp"}}}}},
              {"disabledServers", {"web"}}});
    file("plugins/cache/market/tidy/1.0/plugin.json", "{}");
    brel_plugins({{"version", 2},
                  {"plugins",
                   {{"tidy@market",
                     {{{"installPath", (brel / "plugins/cache/market/tidy/1.0").string()},
                       {"version", "1.0"}}}}}}});
  }

  TempDir dir;
  ScopedEnv env;
  fs::path home = dir / "home";
  fs::path brel = home / ".brel";
  fs::path app = home / ".kestrun";
  fs::path agent = app / "agent";
};

}  // namespace kestrun_test
