#include "src/terminal/terminal.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/system/os_error.hpp"
#include "src/terminal/output.hpp"
#include "src/terminal/pty.hpp"

namespace kestrun::terminal {

namespace fs = std::filesystem;

namespace {

bool usable_folder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The requested folder when the shell can enter it, else the home folder.
std::optional<fs::path> working_folder(const std::string& cwd) {
  if (usable_folder(cwd)) return fs::path(cwd);
  fs::path home = home_dir();
  if (usable_folder(home.string())) return home;
  return std::nullopt;
}

ChildCommand shell_command(const std::string& shell, const std::string& cwd,
                           const ShellSystem& system, int terminal) {
  ChildCommand cmd;
  cmd.program = shell;
  cmd.env = login_shell_edits(system);
  clean_child_env_init();
  apply_child_env(cmd);
  cmd.cwd = working_folder(cwd);
  // After ChildEnv: these win over every other value.
  cmd.set_env("TERM", "xterm-256color").set_env("COLORTERM", "truecolor");
  cmd.terminal = terminal;
  return cmd;
}

// Ends a shell that will never be registered, and reaps it.
void discard(Child& child) {
  (void)child.kill(SIGKILL);
  (void)child.wait();
}

// Output to "data" messages until the terminal side is gone.
void read_output(UniqueFd reader, kestrun::shell::Channel channel) {
  OutputDecoder decoder;
  auto send = [&](std::string_view text) { (void)channel.send_json_text(data_message(text)); };
  char buffer[kReadBytes];
  while (true) {
    ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EIO once the shell side has closed; any other error or the end of data
    // ends the reader too.
    if (n <= 0) break;
    decoder.feed(std::string_view(buffer, static_cast<size_t>(n)), send);
  }
  decoder.finish(send);
}

struct Waiter {
  Child child;
  std::string id;
  std::shared_ptr<TerminalSession> session;
  kestrun::shell::Channel channel;
  PtyRegistry registry;
};

// Reaps the shell, then unregisters the terminal (unless something newer
// owns the id) and reports the end.
void wait_for_exit(Waiter w) {
  std::optional<unsigned> code;
  if (auto status = w.child.wait()) {
    code = status->code ? static_cast<unsigned>(*status->code) : 1u;
  }
  w.session->release_master();
  w.registry.remove_if_same(w.id, w.session.get());
  KLOG_INFO("terminal", "pty.exit",
            {{"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}, {"id", w.id}});
  (void)w.channel.send_json_text(exit_message(code));
}

}  // namespace

CmdResult<nlohmann::ordered_json> spawn_terminal(PtyRegistry& registry, const SpawnRequest& request,
                                                 const ShellSystem& system,
                                                 kestrun::shell::Channel on_event) {
  const std::string& id = request.id;
  auto taken = [&] { return fail(CommandError("terminal '" + id + "' já existe")); };
  if (registry.contains(id)) return taken();

  auto chosen = choose_shell(request.shell, system);
  if (!chosen) return fail(std::move(chosen).error());
  const std::string shell = std::move(*chosen);

  auto pair = open_pty(request.rows, request.cols);
  if (!pair) return fail(CommandError("falha ao abrir o terminal: " + os_error_text(pair.error())));

  auto started = spawn_child(shell_command(shell, request.cwd, system, pair->slave.get()));
  if (!started) return fail(CommandError("falha ao iniciar " + shell + ": " + started.error()));
  pair->slave.reset();  // only the shell holds it now
  Child child = std::move(*started);
  const pid_t pid = child.pid();

  // The reading and writing handles and the killer's process descriptor.
  auto reader = duplicate_fd(pair->master.get());
  if (!reader) {
    discard(child);
    return fail(CommandError(os_error_text(reader.error())));
  }
  auto writer = duplicate_fd(pair->master.get());
  if (!writer) {
    discard(child);
    return fail(CommandError(os_error_text(writer.error())));
  }
  UniqueFd pidfd;
  if (child.pidfd() >= 0) {
    auto copy = duplicate_fd(child.pidfd());
    if (!copy) {
      discard(child);
      return fail(CommandError(os_error_text(copy.error())));
    }
    pidfd = std::move(*copy);
  }

  auto session = std::make_shared<TerminalSession>(std::move(pair->master), std::move(*writer),
                                                   ShellKiller(std::move(pidfd), pid));
  // The check above and this insertion are apart; a same-id spawn that got
  // in between keeps its terminal and this one is ended.
  if (!registry.insert(id, session)) {
    discard(child);
    return taken();
  }
  nlohmann::json pid_value =
      pid > 0 ? nlohmann::json(static_cast<std::uint32_t>(pid)) : nlohmann::json(nullptr);
  KLOG_INFO("terminal", "pty.spawn", {{"id", id}, {"pid", pid_value}, {"shell", shell}});

  // The waiter's share is built first, so that a thread that cannot start
  // leaves the shell's handle here to end it.
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(child), id, session, on_event, registry});
  auto start_waiter = [&]() -> bool {
    try {
      std::thread([waiter] { wait_for_exit(std::move(*waiter)); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  std::string thread_error;
  try {
    std::thread(read_output, std::move(*reader), on_event).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody sees the shell: it is ended.
    thread_error = os_error_text(e.code());
    registry.remove_if_same(id, session.get());
    session->hang_up();
  }
  if (!start_waiter()) {
    // Nobody would reap the shell: end and reap it here.
    if (thread_error.empty()) thread_error = os_error_text(EAGAIN);
    registry.remove_if_same(id, session.get());
    session->release_master();
    discard(waiter->child);
  }
  if (!thread_error.empty()) {
    return fail(CommandError("falha ao iniciar " + shell + ": " + thread_error));
  }

  nlohmann::ordered_json reply;
  reply["pid"] = std::move(pid_value);
  reply["shell"] = shell;
  return reply;
}

CmdResult<nlohmann::ordered_json> pty_spawn(PtyRegistry& registry, const std::string& id,
                                            const std::string& cwd, std::uint16_t cols,
                                            std::uint16_t rows,
                                            const std::optional<std::string>& shell,
                                            kestrun::shell::Channel on_event) {
  return spawn_terminal(registry, SpawnRequest{id, cwd, cols, rows, shell},
                        ShellSystem::from_process(), std::move(on_event));
}

CmdResult<void> pty_write(PtyRegistry& registry, const std::string& id, const std::string& data) {
  auto session = registry.find_terminal(id);
  if (!session) return fail(std::move(session).error());
  if (auto written = (*session)->write_all(data); !written) {
    return fail(CommandError(os_error_text(written.error())));
  }
  return {};
}

CmdResult<void> pty_resize(PtyRegistry& registry, const std::string& id, std::uint16_t cols,
                           std::uint16_t rows) {
  auto session = registry.find_terminal(id);
  if (!session) return fail(std::move(session).error());
  if (auto resized = (*session)->resize(rows, cols); !resized) {
    return fail(CommandError(os_error_text(resized.error())));
  }
  return {};
}

void pty_kill(PtyRegistry& registry, const std::string& id) {
  if (auto session = registry.remove(id)) session->hang_up();
}

void pty_kill_all(PtyRegistry& registry) {
  registry.kill_all();
}

}  // namespace kestrun::terminal
