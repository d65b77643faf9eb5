#include "core/process/child.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"

extern char** environ;

namespace kestrun {

namespace {

std::string errno_text(int err) {
  return os_error_text(err);
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// A pipe whose two ends are close-on-exec and above the standard streams, so
// that the child's dup2 onto 0..2 never clobbers another of its pipes.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i] < 3) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
      }
      ::close(fds[i]);
      fds[i] = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

std::optional<std::string> find_env(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The program's path: as given when it holds '/', else the first executable
// file of that name in the child's PATH.
Result<std::string, int> resolve_program(const std::string& program,
                                         const std::vector<std::string>& env) {
  if (program.empty()) return fail(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string path = find_env(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int err = ENOENT;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(err);
}

void write_errno_and_exit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  for (char** p = environ; p && *p; ++p) {
    std::string entry(*p);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (index.count(name)) continue;
    index.emplace(std::move(name), env.size());
    env.push_back(std::move(entry));
  }
  for (const auto& change : changes) {
    auto it = index.find(change.name);
    if (change.value) {
      std::string entry = change.name + "=" + *change.value;
      if (it != index.end()) {
        env[it->second] = std::move(entry);
      } else {
        index.emplace(change.name, env.size());
        env.push_back(std::move(entry));
      }
    } else if (it != index.end()) {
      env[it->second].clear();  // a hole, dropped below
      index.erase(it);
    }
  }
  std::erase_if(env, [](const std::string& e) { return e.empty(); });
  return env;
}

Result<Child> spawn_child(const ChildCommand& cmd) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed (other threads may hold locks).
  std::vector<std::string> env = child_environment(cmd.env);
  auto resolved = resolve_program(cmd.program, env);
  if (!resolved) return fail(errno_text(resolved.error()));

  std::vector<std::string> arg_strings;
  arg_strings.reserve(cmd.args.size() + 1);
  arg_strings.push_back(cmd.program);
  for (const auto& a : cmd.args) arg_strings.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  Child child;
  UniqueFd child_ends[3];
  UniqueFd null_fd;
  const ChildStdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_pipe, &child.stdout_pipe, &child.stderr_pipe};
  int err = 0;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildStdio::Pipe) {
      UniqueFd r, w;
      if (!make_pipe(r, w, err)) return fail(errno_text(err));
      if (i == 0) {
        child_ends[i] = std::move(r);
        *parent_ends[i] = std::move(w);
      } else {
        child_ends[i] = std::move(w);
        *parent_ends[i] = std::move(r);
      }
    } else if (modes[i] == ChildStdio::Null) {
      if (!null_fd) {
        int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail(errno_text(errno));
        if (fd < 3) {
          int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
          ::close(fd);
          if (moved < 0) return fail(errno_text(errno));
          fd = moved;
        }
        null_fd.reset(fd);
      }
    }
  }
  const int terminal = cmd.terminal;
  int stdio_src[3];
  for (int i = 0; i < 3; ++i) {
    stdio_src[i] = terminal >= 0                  ? terminal
                   : modes[i] == ChildStdio::Pipe ? child_ends[i].get()
                   : modes[i] == ChildStdio::Null ? null_fd.get()
                                                  : -1;
  }

  // What the parent keeps once the child runs.
  auto started = [&](pid_t pid) -> Result<Child> {
    for (auto& fd : child_ends) fd.reset();
    null_fd.reset();
    child.pid_ = pid;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
      child.pidfd_.reset(pidfd);
    }
    return std::move(child);
  };

  // Without a terminal, a death signal or a step of the caller's, the C
  // library's spawn does all the child needs, and it starts the program
  // without first copying this large, many-threaded process (whose page
  // tables, and a fault for each page either side writes next, make fork
  // cost milliseconds here).
  if (terminal < 0 && !cmd.parent_death_signal && !cmd.pre_exec.run) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = ::posix_spawn_file_actions_init(&actions)) return fail(errno_text(e));
    if (int e = ::posix_spawnattr_init(&attributes)) {
      ::posix_spawn_file_actions_destroy(&actions);
      return fail(errno_text(e));
    }
    int e = 0;
    for (int i = 0; i < 3 && !e; ++i) {
      if (stdio_src[i] >= 0) e = ::posix_spawn_file_actions_adddup2(&actions, stdio_src[i], i);
    }
    if (!e && !cwd.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Descriptors some library opened without close-on-exec stay with us.
    if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // No signal blocked, and SIGPIPE back to its default (the application
    // ignores it; its children should not). Signals with a handler here
    // start at their default anyway.
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    sigaddset(&reset, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (cmd.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (!e) e = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (!e) e = ::posix_spawnattr_setsigdefault(&attributes, &reset);
    if (!e) e = ::posix_spawnattr_setpgroup(&attributes, 0);
    if (!e) e = ::posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    if (!e) {
      e = ::posix_spawn(&pid, resolved->c_str(), &actions, &attributes, argv.data(), envp.data());
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (e) return fail(errno_text(e));
    return started(pid);
  }

  UniqueFd report_r, report_w;
  if (!make_pipe(report_r, report_w, err)) return fail(errno_text(err));

  const pid_t parent = ::getpid();
  const char* path = resolved->c_str();
  const bool group = cmd.new_process_group;
  const int death_signal = cmd.parent_death_signal;
  const int report = report_w.get();
  const PreExecHook hook = cmd.pre_exec;

  pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) {
    // The child: async-signal-safe calls only.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The application ignores SIGPIPE; its children should not.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (terminal >= 0) {
      // An interactive shell: the job-control and hang-up signals act as
      // they do for any login, even when the application ignores them.
      for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD}) {
        ::sigaction(sig, &dfl, nullptr);
      }
      // A session of its own, so the terminal can become its controlling one.
      if (::setsid() < 0) write_errno_and_exit(report, errno);
      if (::ioctl(terminal, TIOCSCTTY, 0) != 0) write_errno_and_exit(report, errno);
    } else if (group && ::setpgid(0, 0) != 0) {
      write_errno_and_exit(report, errno);
    }
    if (death_signal) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) write_errno_and_exit(report, errno);
      if (::getppid() != parent) ::_exit(127);
    }
    for (int i = 0; i < 3; ++i) {
      if (stdio_src[i] >= 0 && ::dup2(stdio_src[i], i) < 0) write_errno_and_exit(report, errno);
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) write_errno_and_exit(report, errno);
    if (hook.run) {
      int hook_result = hook.run(hook.data);
      if (hook_result != 0) write_errno_and_exit(report, hook_result > 0 ? hook_result : -1);
    }
    // Descriptors some library opened without close-on-exec stay with us.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execve(path, argv.data(), envp.data());
    write_errno_and_exit(report, errno);
  }

  report_w.reset();

  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_err < 0) return fail(std::string(hook.refusal ? hook.refusal : ""));
    return fail(errno_text(child_err));
  }

  return started(pid);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return fail(errno_text(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = decode_status(status);
  pidfd_.reset();
  return std::optional<ExitStatus>(*status_);
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(errno_text(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(errno_text(errno));
  status_ = decode_status(status);
  pidfd_.reset();
  return *status_;
}

Result<void> Child::kill(int sig) {
  if (status_ || pid_ <= 0) return {};
  int rc = -1;
  if (pidfd_)
    rc = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0));
  if (!pidfd_ || (rc != 0 && errno == ENOSYS)) rc = ::kill(pid_, sig);
  if (rc != 0) return fail(errno_text(errno));
  return {};
}

namespace {

// Reads what the pipe holds now; false once it reached end of output or failed.
bool drain(UniqueFd& fd, std::string& buffer) {
  char chunk[65536];
  // A bounded number of reads, so a writer that never pauses cannot keep the
  // caller from looking at the clock.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();  // end of output, or a read error: keep what was read
    return false;
  }
  return true;
}

}  // namespace

Result<ChildOutput> run_with_timeout(ChildCommand& cmd, std::chrono::nanoseconds limit) {
  using Clock = std::chrono::steady_clock;
  cmd.stdin_mode = ChildStdio::Null;
  cmd.stdout_mode = ChildStdio::Pipe;
  cmd.stderr_mode = ChildStdio::Pipe;
  if (limit.count() < 0) limit = std::chrono::nanoseconds(0);
  // Far enough for any caller, near enough that the deadline cannot overflow.
  const std::chrono::nanoseconds bound =
      std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));

  auto spawned = spawn_child(cmd);
  if (!spawned) return fail("falha ao iniciar " + cmd.program + ": " + spawned.error());
  Child child = std::move(*spawned);
  const auto start = Clock::now();
  const auto deadline = start + bound;

  // The outputs are read here, in the calling thread, so nothing outlives the
  // call: a process the child started that keeps the pipes open cannot hold
  // it past the limit.
  UniqueFd pipes[2] = {std::move(child.stdout_pipe), std::move(child.stderr_pipe)};
  std::string buffers[2];
  for (auto& p : pipes) ::fcntl(p.get(), F_SETFL, ::fcntl(p.get(), F_GETFL) | O_NONBLOCK);

  std::optional<ExitStatus> status;
  constexpr auto kTick = std::chrono::milliseconds(30);
  while (true) {
    if (!status) {
      auto checked = child.try_wait();
      if (!checked) return fail(checked.error());
      status = *checked;
    }
    if (status && !pipes[0] && !pipes[1]) break;
    const auto now = Clock::now();
    if (!status && now - start >= limit) {
      (void)child.kill(SIGKILL);
      (void)child.wait();
      long long ms = limit.count() / 1'000'000;
      return fail("comando excedeu o tempo limite de " + std::to_string(ms) + " ms");
    }
    if (status && now >= deadline) {
      for (int i = 0; i < 2; ++i) {
        if (pipes[i]) drain(pipes[i], buffers[i]);
      }
      break;
    }

    pollfd fds[3];
    int nfds = 0;
    int index_of[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]) {
        index_of[nfds] = i;
        fds[nfds++] = {pipes[i].get(), POLLIN, 0};
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    if (!status) {
      if (child.pidfd() >= 0) {
        fds[nfds++] = {child.pidfd(), POLLIN, 0};
      } else if (wait > kTick) {
        wait = kTick;
      }
    }
    if (wait > std::chrono::hours(1)) wait = std::chrono::hours(1);
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(wait.count()));
    if (rc < 0 && errno != EINTR) return fail(errno_text(errno));
    for (int k = 0; k < nfds && rc > 0; ++k) {
      int i = index_of[k];
      if (i >= 0 && fds[k].revents) drain(pipes[i], buffers[i]);
    }
  }
  return ChildOutput{utf8_lossy(buffers[0]), utf8_lossy(buffers[1]), status->code};
}

}  // namespace kestrun
