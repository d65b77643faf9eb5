// Child processes: the command every spawner fills in, a started child, and the
// one-shot runner with a time limit used for git, probes and installers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kestrun {

namespace fs = std::filesystem;

// One change to a child's environment: set `name` to `value`, or remove it
// when `value` is empty (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvChange&) const = default;
};

enum class ChildStdio { Inherit, Null, Pipe };

// A step run in the child between its creation and the start of the program,
// after the process group and the death signal are set up. It runs in a copy
// of a possibly multi-threaded process: async-signal-safe calls only, no
// allocation. It returns 0 to go on, an errno value to fail the start with
// that system error, or a negative value to fail it with `refusal`.
struct PreExecHook {
  int (*run)(const void* data) = nullptr;
  const void* data = nullptr;
  const char* refusal = "";
};

// A prepared command. The child inherits this process's environment with
// `env` applied in order (a later change of the same name wins). A `program`
// without '/' is looked up in the child's PATH.
struct ChildCommand {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<fs::path> cwd{};
  std::vector<EnvChange> env{};
  ChildStdio stdin_mode = ChildStdio::Inherit;
  ChildStdio stdout_mode = ChildStdio::Inherit;
  ChildStdio stderr_mode = ChildStdio::Inherit;
  // Make the child the leader of a new process group (group id = its pid).
  bool new_process_group = false;
  // Signal the child gets when the *thread* that started it ends (0: none).
  int parent_death_signal = 0;
  // A terminal (the slave side of a pseudo-terminal) the child gets as its
  // controlling terminal and its three standard streams, in a session of its
  // own; the stdio modes and new_process_group are then ignored. -1: none.
  int terminal = -1;
  // Runs last before the program starts; see PreExecHook.
  PreExecHook pre_exec{};

  ChildCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  ChildCommand& set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  ChildCommand& remove_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

struct ExitStatus {
  std::optional<int> code;  // 0..255 when the child exited
  int signal = 0;           // the signal that ended it, else 0
  bool success() const { return code == 0; }
};

// A started child. Not thread-safe: guard it with a lock when shared. Dropping
// it closes the pipes but neither kills nor reaps the process.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // Process descriptor (readable once the child has ended), or -1.
  int pidfd() const { return pidfd_.get(); }

  // Pipes requested with ChildStdio::Pipe; take them with std::move.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Without blocking: nullopt while the child runs. The status is kept once
  // reaped, so later calls give it again. Error: the system's error text.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  Result<ExitStatus> wait();
  // Signals the child only (never its group); nothing once it is reaped.
  Result<void> kill(int sig);
  bool reaped() const { return status_.has_value(); }

 private:
  friend Result<Child> spawn_child(const ChildCommand& cmd);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// Starts the command. Error: the system's error text (program not found, a
// missing working folder, exec failure...).
Result<Child> spawn_child(const ChildCommand& cmd);

// The environment a command's child gets, as "NAME=value" strings.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes);

struct ChildOutput {
  std::string out;               // standard output, invalid UTF-8 replaced by U+FFFD
  std::string err;               // standard error, the same
  std::optional<int> exit_code;  // none when a signal ended the child
};

// Runs `cmd` to completion with standard input on the null device and both
// outputs captured. The limit bounds the whole call: past it the child (only
// the child) gets SIGKILL and the error is "comando excedeu o tempo limite de
// {ms} ms"; once the child has ended, output still held open by something it
// started is read until the limit, and what arrived is returned. Other
// errors: "falha ao iniciar {program}: {error}", or the system's error text
// when checking the child fails.
Result<ChildOutput> run_with_timeout(ChildCommand& cmd, std::chrono::nanoseconds limit);

}  // namespace kestrun
