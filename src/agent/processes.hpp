// Agent processes: launching the agent program in its RPC mode, relaying its
// output lines to the interface, writing to it, stopping it, and the two
// one-shot runs (`usage`, `--version`).
//
// Locks: Registry::mu_ may be held while an agent's child or stdin lock is
// taken, never the reverse; an agent's child and stdin locks are never held
// together. The reader threads never take the registry lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/process/child.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "shell/bridge/bridge.hpp"

namespace kestrun::agent {

namespace fs = std::filesystem;

// Escaped weight a channel message may carry per piece of a line.
inline constexpr std::size_t kPieceWeight = 7600;
// brel_kill's grace before the kill; Registry::kill_all uses none.
inline constexpr std::uint64_t kKillGraceSeconds = 3;
inline constexpr const char* kChatTools = "read,grep,glob,web_search,ask,todo,send_file";
inline constexpr const char* kChatToolsWithImages =
    "read,grep,glob,web_search,ask,todo,send_file,generate_image";

// "brel não encontrado: brel ao lado do app ou KESTRUN_BREL_PATH (…)".
std::string not_found_message();

// KESTRUN_BREL_PATH when set, non-empty and a regular file (links followed),
// else "brel" beside this executable when it is one; none otherwise.
std::optional<fs::path> find_brel_binary();
// <base>/graft/bin/graft when it is a regular file.
std::optional<fs::path> graft_binary(const fs::path& base);
// The agent's own variables on top of what the command already has.
void apply_brel_env(ChildCommand& cmd);

// Cuts one line into pieces of escaped weight at most kPieceWeight, never
// inside a UTF-8 character. Always at least one piece (an empty line gives
// one empty piece). The pieces view `line`.
std::vector<std::string_view> cut_line(std::string_view line);
// The same into `pieces` (cleared first), which keeps its room between lines;
// true when the line holds nothing JSON escapes (its pieces go out as they are).
bool cut_line(std::string_view line, std::vector<std::string_view>& pieces);

// The handle of a launched agent's process. Its exit is observed without
// reaping, so the pid (which is also the agent's process-group id) cannot be
// handed to another process while a group kill may still follow; the pid is
// released after the group kill, or when the last owner lets go.
// Thread-safe; every member takes the handle's own lock.
class AgentChild {
 public:
  explicit AgentChild(Child child);
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  std::uint32_t pid() const { return pid_; }
  // True only when asking succeeded and the process has not ended.
  bool is_running();
  // The exit once it happened (nullopt while running); error: the system's text.
  Result<std::optional<ExitStatus>> exit_status();
  // Returns once the agent may have ended, or after `limit`; takes no lock.
  void wait_exit_signal(std::chrono::milliseconds limit);
  // SIGKILL to the agent alone and wait until it has ended; errors ignored.
  void kill_and_wait();
  // Sends `sig` to the agent's process group while the group id is still
  // ours, then reaps an ended agent, releasing its pid.
  void signal_group_and_release(int sig);

 private:
  Result<std::optional<ExitStatus>> observe_locked(bool block);

  std::mutex mu_;
  Child child_;
  // A process descriptor of our own, open for the handle's whole life, so
  // waiting for the exit needs no lock.
  UniqueFd exit_watch_;
  std::optional<ExitStatus> exit_;
  bool released_ = false;
  const std::uint32_t pid_;
};

// One launched agent.
struct AgentProcess {
  std::shared_ptr<AgentChild> child;
  std::mutex stdin_mu;
  UniqueFd stdin_fd;  // guarded by stdin_mu; closed once stopped
  std::uint32_t pid = 0;
};

// Closes the agent's input, gives it `grace_seconds` to end by itself
// (polling every 50 ms), kills it if it still runs, and always kills its
// process group. Never fails, and never waits for a write stuck in a pipe
// the agent no longer reads.
void terminate_child(AgentProcess& agent, std::uint64_t grace_seconds);

// Managed state: the agents by the interface's process id.
class Registry {
 public:
  Registry() = default;
  // Ends what is still recorded, like kill_all.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Ends and forgets every agent (grace 0), under the registry lock.
  void kill_all();
  std::shared_ptr<AgentProcess> find(const std::string& proc_id);
  std::shared_ptr<AgentProcess> take(const std::string& proc_id);
  std::size_t size();

  // The lock brel_spawn holds from its look-up to its insert, and the map
  // it guards.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  std::unordered_map<std::string, std::shared_ptr<AgentProcess>>& entries_locked() { return map_; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<AgentProcess>> map_;
};

// ---- Commands -----------------------------------------------------------

// Starts an agent in RPC mode and relays its output on `on_event`; {pid}.
CmdResult<nlohmann::json> brel_spawn(Registry& registry, const std::string& proc_id,
                                     const std::string& cwd,
                                     const std::optional<std::string>& resume,
                                     const std::optional<std::vector<std::string>>& extra_args,
                                     const std::optional<std::string>& area,
                                     std::optional<bool> images, kestrun::shell::Channel on_event);
// One line and "\n" to the agent's input.
CmdResult<void> brel_write(Registry& registry, const std::string& proc_id, const std::string& line);
// Stops one agent (grace 3 s); null also for an unknown id.
void brel_kill(Registry& registry, const std::string& proc_id);
// The same with another grace time.
void brel_kill(Registry& registry, const std::string& proc_id, std::uint64_t grace_seconds);
void brel_kill_all(Registry& registry);

// {code, stdout, stderr} of `brel usage [--json]`.
CmdResult<nlohmann::ordered_json> brel_cli(const std::vector<std::string>& args,
                                           const std::optional<std::string>& cwd,
                                           std::optional<std::uint64_t> timeout_ms);
// {path, version, semver, agentDir[, error]}.
nlohmann::ordered_json brel_info();

// The version number at the start of the first digit run of `version`
// ("brel 1.4.2 (build 7)" → "1.4.2"); none without a digit.
std::optional<std::string> semver_of(std::string_view version);

}  // namespace kestrun::agent
