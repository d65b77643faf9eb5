// brel (stand-in): a small agent program that speaks the agent's RPC mode
// over standard input and output, writes session files and remembered
// approvals where the real agent does, and answers the one-shot runs. It is
// the test double of the agent road and the demo agent of development builds;
// it never touches the network and never runs the commands it is asked for.
// Asked to edit a file ("edite `name`"), it really changes that file of its
// working folder (the first line in capitals) and returns the edit's diff.
// Asked to open an address ("abra https://…"), it sends an open_url dialog.
// Its second model reasons at fewer levels than the first. Its stats_sync
// records the turns it played in stats.db, as the agent keeps its statistics.
//
//   brel --version
//   brel usage [--json]
//   brel --mode rpc-ui --cwd DIR [--resume SESSION] [--no-session]... [--tools LIST]
//   brel plugin ...                  marketplaces and plugins (plugins.cpp)
//
// Test switches (environment):
//   BREL_STANDIN_VERSION=TEXT        --version prints TEXT exactly
//   BREL_STANDIN_STDERR_TEXT=TEXT    one-shot runs write TEXT to standard error
//   BREL_STANDIN_SLEEP_MS=N          one-shot runs wait N ms before answering
//   BREL_STANDIN_EXIT_CODE=N         exit status (one-shots; RPC mode at end of input)
//   BREL_STANDIN_FLOOD=N             RPC mode: after the ready frame, N lines ...
//   BREL_STANDIN_FLOOD_SIZE=S        ... of S bytes each (newline included), then exit
//   BREL_STANDIN_LONG_LINE=N         RPC mode: one line of N bytes after the ready frame
//   BREL_STANDIN_LONG_LINE_CHAR=C    ... made of the character C (default "a")
//   BREL_STANDIN_STDERR_LINES=N      RPC mode: N lines on standard error at start
//   BREL_STANDIN_IGNORE_EOF=1        RPC mode: keep running after the input ends
//   BREL_STANDIN_GRANDCHILD=FILE     RPC mode: start a process in the agent's group
//                                    that sleeps forever; its pid goes to FILE
//   BREL_STANDIN_CHUNK_BYTES=N       frames above N bytes go out as rpc_chunk pieces
//   BREL_STANDIN_DELAY_MS=N          pause between streamed deltas (demo pacing)
//   BREL_STANDIN_SESSION_AT_FIRST_PROMPT=1
//                                    a new session's file is written at its first prompt
//   BREL_STANDIN_REQUEST_LOG=FILE    each request's type and "session" or "no-session"
//                                    (the --no-session process) go to FILE, a line each
//
// Of the application's variables it honours NOX_CODING_AGENT_DIR and
// NOX_CONFIG_DIR (its data folder), NOX_RPC_EMIT_TITLE (setTitle dialogs)
// and NOX_RPC_EMIT_TOKEN_RATE (token_rate frames); --tools limits its tools.
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "one_shots.hpp"
#include "options.hpp"
#include "output.hpp"
#include "plugins.hpp"
#include "rpc_mode.hpp"

namespace {

int usage_error(const std::string& why) {
  standin::diag(why);
  standin::diag(
      "usage: brel --version | brel usage [--json] | brel plugin ... | brel --mode rpc-ui "
      "--cwd DIR [--resume SESSION] [--no-session] [--tools LIST]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") return standin::run_version();
  if (!args.empty() && args[0] == "plugin")
    return run_plugin_command(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "usage") {
    if (args.size() == 1) return standin::run_usage(false);
    if (args.size() == 2 && args[1] == "--json") return standin::run_usage(true);
    return usage_error("usage takes only --json");
  }
  standin::Options options;
  bool rpc = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--mode") {
      auto v = value();
      if (!v || *v != "rpc-ui") return usage_error("only --mode rpc-ui is known");
      rpc = true;
    } else if (a == "--cwd") {
      auto v = value();
      if (!v) return usage_error("--cwd needs a folder");
      options.cwd = *v;
    } else if (a == "--resume") {
      auto v = value();
      if (!v) return usage_error("--resume needs a session");
      options.resume = *v;
    } else if (a == "--no-session") {
      options.no_session = true;
    } else if (a == "--tools") {
      auto v = value();
      if (!v) return usage_error("--tools needs a list");
      options.tools = *v;
    } else {
      return usage_error("unknown argument: " + a);
    }
  }
  if (!rpc) return usage_error("nothing to do");
  if (options.cwd.empty()) options.cwd = std::filesystem::current_path().string();
  return standin::run_rpc(std::move(options));
}
