/*
 * Starts the agent as a child process, carries its output to a channel as JSON events and stops it
 * together with its process group. brel_spawn registers the agent and gives each output pipe to a
 * detached thread; brel_write feeds its input, and brel_kill takes it out of the registry before
 * ending it. Three locks divide the work: the registry's for the map, stdin_mu for the input pipe,
 * and AgentChild's own for exit state and reaping. An exit is first observed without reaping, so
 * the pid stays reserved until the group has been signalled. Separate short runs answer usage and
 * version queries.
 */
#include "src/agent/processes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <simdjson.h>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/line_reader.hpp"
#include "core/json/escape.hpp"
#include "core/log/log.hpp"
#include "core/process/child_env.hpp"
#include "core/system/os_error.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::agent {

namespace {

using Clock = std::chrono::steady_clock;
// Paces both the wait for an exit after stdout ends and the checks during the grace period of a
// stop.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 8192;
// Reads grow to at most this: the lines of one read are still in the cache
// while they are found, checked, cut and escaped (a 1 MiB read was not).
constexpr std::size_t kMaxReadChunk = 256u << 10;
// Stdout events handed over at once, at most about this many bytes.
constexpr std::size_t kBatchBytes = 256u << 10;
// Limits the log for each agent; later stderr lines still go to the channel.
constexpr int kStderrLogLimit = 20;
constexpr std::size_t kStderrLogChars = 300;
constexpr int kStdoutPipeBytes = 1 << 20;

// Any error, such as a missing file or a folder that may not be searched, counts as no.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// ---- Event messages -----------------------------------------------------

inline std::size_t byte_weight(unsigned char c) {
  return (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
}

// Appends {"type":<type>,"<key>":"<text>"} written compactly, type first;
// `plain` text (nothing to escape, see cut_line) is copied as it is.
void append_event(std::string& out, std::string_view type, std::string_view key,
                  std::string_view text, bool plain = false) {
  out += "{\"type\":\"";
  out += type;
  out += "\",\"";
  out += key;
  out += "\":\"";
  if (plain) {
    out += text;
  } else {
    append_json_escaped(out, text);
  }
  out += "\"}";
}

std::string event_text(std::string_view type, std::string_view key, std::string_view text) {
  std::string out;
  // 32 leaves room for the frame around the text: {"type":"stderr","line":""} is 27 bytes. Text
  // that needs escapes may still make it grow.
  out.reserve(text.size() + 32);
  append_event(out, type, key, text);
  return out;
}

// Reads `fd` to its end (or a read error) and calls on_line with each line,
// its "\n" and a "\r" before it removed. A last line without "\n" counts.
// after_read() follows the lines of each read, see for_each_line.
template <class OnLine, class AfterRead>
void read_lines(int fd, OnLine&& on_line, AfterRead&& after_read) {
  for_each_line<kReadChunk, kMaxReadChunk>(
      fd,
      [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(line);
      },
      after_read);
}

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  // Counts code points, not bytes: after each lead byte the continuation bytes (10xxxxxx) are
  // skipped with it. For "é!" and n = 1 this gives the 2 bytes of "é".
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

// Each reader thread gets its own copy: the threads are detached and may outlive the registry
// entry they were started for.
struct ReaderContext {
  std::string proc_id;
  kestrun::shell::Channel channel;
  std::uint32_t pid;
};

// The stdout events of a flood leave in batches: what one read brought is
// escaped into one batch and handed over before the next read, so a single
// line still goes out at once and a flood costs one hand-over per read.
void stdout_reader(ReaderContext ctx, UniqueFd pipe, std::shared_ptr<AgentChild> child) {
  // Runs on its own thread until stdout ends, then waits for the agent's exit and sends the exit
  // event. It shares ownership of the child, so that status can be asked even after the registry
  // has dropped the agent.
  bool reported_invalid = false;
  std::string decoded;
  // Views into the read buffer or into `decoded`, good only within one on_line call; append_event
  // copies them into the batch before that call ends.
  std::vector<std::string_view> pieces;
  kestrun::shell::MessageBatch batch;
  auto send = [&] {
    (void)ctx.channel.send_batch(batch);
    // A batch that grew for one huge line is not kept for the quiet reads
    // that follow; a flood's full batches keep their room.
    const bool oversized = batch.text().capacity() > 2 * kBatchBytes;
    batch.clear();
    if (oversized) batch = kestrun::shell::MessageBatch();
  };
  auto on_line = [&](std::string_view bytes) {
    std::string_view line = bytes;
    // JSON text must be valid UTF-8, so a bad line is repaired and not dropped. The warning is
    // given once per agent, as binary output could otherwise fill the log.
    if (!simdjson::validate_utf8(bytes)) {
      if (!reported_invalid) {
        KLOG_WARN("engine", "engine.stdout.invalidUtf8",
                  {{"procId", ctx.proc_id}, {"pid", ctx.pid}});
        reported_invalid = true;
      }
      decoded = utf8_lossy(bytes);
      line = decoded;
    }
    // A long line leaves as several messages: cut in three it becomes "part", "part", "stdout".
    // The last type closes the line, so a receiver joins the parts until it arrives.
    const bool plain = cut_line(line, pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      append_event(batch.text(), last ? "stdout" : "part", last ? "line" : "text", pieces[i],
                   plain);
      batch.end_message();
    }
    // Lines of a huge read go out in parts of about kBatchBytes.
    if (batch.text().size() >= kBatchBytes) send();
  };
  read_lines(pipe.get(), on_line, send);
  pipe.reset();

  // The end of stdout does not prove an exit, as an agent can close its output and keep running.
  // The code stays empty if the status cannot be read or if a signal ended the agent.
  std::optional<int> code;
  while (true) {
    auto status = child->exit_status();
    if (!status) break;  // asking failed: the code stays unknown
    if (*status) {
      code = (*status)->code;
      break;
    }
    // Waits without holding the child's lock, so a stop from another thread can go ahead between
    // two checks.
    child->wait_exit_signal(kPollInterval);
  }
  nlohmann::json code_json = code ? nlohmann::json(*code) : nlohmann::json(nullptr);
  // An empty code is not equal to 0, so an unknown status or a death by signal is logged as a
  // warning too.
  if (code == 0) {
    KLOG_INFO("engine", "engine.exit",
              {{"procId", ctx.proc_id}, {"pid", ctx.pid}, {"code", code_json}});
  } else {
    KLOG_WARN("engine", "engine.exit",
              {{"procId", ctx.proc_id}, {"pid", ctx.pid}, {"code", code_json}});
  }
  // Follows the last stdout batch, so it closes this thread's stream. The stderr thread is
  // independent, and its lines may still arrive afterwards.
  std::string msg = "{\"type\":\"exit\",\"code\":" + code_json.dump() + "}";
  (void)ctx.channel.send_json_text(std::move(msg));
}

// Sends each stderr line on its own, without batches. Stderr may end long before or after the
// agent does, so the exit is left to stdout_reader.
void stderr_reader(ReaderContext ctx, UniqueFd pipe) {
  int logged = 0;
  auto on_line = [&](std::string_view bytes) {
    std::string decoded;
    std::string_view line = bytes;
    if (!simdjson::validate_utf8(bytes)) {
      decoded = utf8_lossy(bytes);
      line = decoded;
    }
    // Only the first piece of an overlong line is used. front() is valid even for an empty line,
    // because cut_line returns at least one piece.
    std::string_view first = cut_line(line).front();
    if (logged < kStderrLogLimit) {
      ++logged;
      KLOG_WARN("engine", "engine.stderr",
                {{"procId", ctx.proc_id},
                 {"pid", ctx.pid},
                 {"line", std::string(first_chars(first, kStderrLogChars))}});
    }
    (void)ctx.channel.send_json_text(event_text("stderr", "line", first));
  };
  read_lines(pipe.get(), on_line, [] {});
}

}  // namespace

// ---- Program and environment --------------------------------------------

std::string not_found_message() {
  return "brel não encontrado: brel ao lado do app ou KESTRUN_BREL_PATH (build de "
         "desenvolvimento: PATH, ~/.bun/bin, ~/.brel/bin, ~/.local/bin)";
}

// The variable wins over the file beside the running program, but a value that names no regular
// file is passed over and the search goes on.
std::optional<fs::path> find_brel_binary() {
  if (auto env = env_nonempty("KESTRUN_BREL_PATH")) {
    fs::path p(*env);
    if (regular_file(p)) return p;
  }
  std::error_code ec;
  // The kernel's link to the running executable, so the result depends neither on the working
  // directory nor on how the program was started.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "brel";
    if (regular_file(beside)) return beside;
  }
  return std::nullopt;
}

std::optional<fs::path> graft_binary(const fs::path& base) {
  fs::path p = base / "graft" / "bin" / "graft";
  if (regular_file(p)) return p;
  return std::nullopt;
}

// Gives the agent this application's own folders. Inherited profile and XDG variables are removed,
// so a setting from the user's shell cannot send its data elsewhere.
void apply_brel_env(ChildCommand& cmd) {
  const auto agent_override = env_nonempty("KESTRUN_AGENT_DIR");
  // Without an override the agent must fall back to its default folder, so an inherited value may
  // not remain.
  if (!agent_override) cmd.remove_env("NOX_CODING_AGENT_DIR");
  for (const char* name :
       {"NOX_PROFILE", "BREL_PROFILE", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    cmd.remove_env(name);
  }
  const fs::path config = config_dir();
  cmd.set_env("NOX_CONFIG_DIR", config_dir_name().string());
  cmd.set_env("NOX_NATIVES_DIR", (config / "natives").string());
  if (agent_override) cmd.set_env("NOX_CODING_AGENT_DIR", *agent_override);
  cmd.set_env("KESTRUN_SHARED_DIR", (config / "shared").string());

  // Without the binary the search path and the GRAFT variables are left alone.
  if (!graft_binary(config)) return;
  const fs::path home = config / "graft";
  const std::string bin = (home / "bin").string();
  // A search path cannot carry a folder whose name holds the separator.
  if (bin.find(':') != std::string::npos) return;
  const char* path = ::getenv("PATH");
  // The bundled folder goes first, so its graft is found before another one on the user's PATH.
  std::string search = bin;
  search += ':';
  search += path ? path : "";
  cmd.set_env("GRAFT_HOME", home.string());
  cmd.set_env("GRAFT_CONFIG", (home / "config.yaml").string());
  cmd.set_env("GRAFT_AUTO_UPDATE", "0");
  cmd.set_env("PATH", search);
}

// ---- Cutting lines ------------------------------------------------------

std::vector<std::string_view> cut_line(std::string_view line) {
  // The pieces are views into `line`, so its text must outlive the returned vector.
  std::vector<std::string_view> pieces;
  cut_line(line, pieces);
  return pieces;
}

// Splits a line so that the escaped size of each piece stays within kPieceWeight, without breaking
// a UTF-8 character. Joined in order, the pieces give back the whole line. The result is true when
// no byte needs escaping, which lets append_event copy the text unescaped. An empty line yields
// one empty piece.
bool cut_line(std::string_view line, std::vector<std::string_view>& pieces) {
  pieces.clear();
  bool plain = true;
  const char* p = line.data();
  const std::size_t n = line.size();
  std::size_t start = 0;
  std::size_t weight = 0;
  std::size_t i = 0;
  while (i < n) {
    // Plain bytes weigh one each; a run that stays within the limit is
    // taken whole.
    if (weight + 16 <= kPieceWeight) {
      // The run is capped at the room left, so the fast path cannot pass the limit. With fewer
      // than 16 units left, the bytes are weighed one by one below.
      std::size_t room = kPieceWeight - weight;
      // This inner `plain` is a byte count and hides the flag of the same name, which stays as it
      // was: such a run needs no escapes.
      if (std::size_t plain = json_plain_prefix(p + i, std::min(n - i, room))) {
        weight += plain;
        i += plain;
        continue;
      }
    }
    const std::size_t w = byte_weight(static_cast<unsigned char>(p[i]));
    plain = plain && w == 1;
    if (weight + w > kPieceWeight) {
      // Moves the cut back to the start of a character. With a limit of 10, nine "a" and then "é"
      // overflow at index 10, the second byte of "é"; the cut moves to 9, and "é" starts the next
      // piece whole.
      std::size_t cut = i;
      while (cut > start && (static_cast<unsigned char>(p[cut]) & 0xC0) == 0x80) --cut;
      if (cut == start) cut = i;  // unreachable for valid text: a character is at most 4 bytes
      pieces.push_back(line.substr(start, cut - start));
      start = cut;
      weight = 0;
      // Bytes between the cut and i were weighed for the old piece but now belong to the new one;
      // in that example the first byte of "é" brings the weight to 1.
      for (std::size_t k = start; k < i; ++k)
        weight += byte_weight(static_cast<unsigned char>(p[k]));
    }
    weight += w;
    ++i;
  }
  pieces.push_back(line.substr(start));
  return plain;
}

// ---- The agent's process ------------------------------------------------

AgentChild::AgentChild(Child child)
    : child_(std::move(child)), pid_(static_cast<std::uint32_t>(child_.pid())) {
  // A duplicate of its own lets wait_exit_signal poll without taking the lock and without touching
  // child_. Close-on-exec keeps it out of other programs started from here.
  if (child_.pidfd() >= 0) exit_watch_.reset(::fcntl(child_.pidfd(), F_DUPFD_CLOEXEC, 0));
}

// Returns at the exit or after `limit`, without saying which: the caller must ask exit_status()
// again. With no descriptor, or when poll fails, it sleeps for the full limit, so a loop around it
// cannot spin.
void AgentChild::wait_exit_signal(std::chrono::milliseconds limit) {
  if (exit_watch_) {
    // A pidfd becomes readable when its process ends.
    pollfd fd{exit_watch_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(limit.count())) >= 0) return;
  }
  std::this_thread::sleep_for(limit);
}

// Takes no lock, as the last owner is the one destroying the object. An agent still running is
// killed, then reaped, so that no zombie is left.
AgentChild::~AgentChild() {
  if (released_ || child_.pid() <= 0) return;
  if (!exit_) {
    auto seen = observe_locked(false);
    if (seen && !*seen) (void)child_.kill(SIGKILL);  // nobody is left to stop it
  }
  (void)child_.wait();
}

// The one place that learns of an exit; callers hold mu_, except the destructor. It gives an empty
// value while the agent runs, and the first status seen is kept for later calls.
Result<std::optional<ExitStatus>> AgentChild::observe_locked(bool block) {
  if (exit_) return exit_;
  if (released_) return fail(os_error_text(ECHILD));
  siginfo_t info;
  // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid then stays 0, which is how
  // the running case is recognized below.
  std::memset(&info, 0, sizeof info);
  // WNOWAIT leaves the ended agent as a zombie, so its pid cannot be reused before
  // signal_group_and_release has used it as the group id.
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(os_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  // si_status holds an exit code after a normal exit and a signal number otherwise, so just one of
  // the two fields is filled.
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  exit_ = s;
  return exit_;
}

bool AgentChild::is_running() {
  std::lock_guard lock(mu_);
  auto r = observe_locked(false);
  // A failed query counts as not running, so terminate_child does not wait out the grace period
  // for it.
  return r && !*r;
}

Result<std::optional<ExitStatus>> AgentChild::exit_status() {
  std::lock_guard lock(mu_);
  return observe_locked(false);
}

// Holds the lock until the agent is dead, so other status queries wait meanwhile. It does not
// reap: that is left to signal_group_and_release, which still needs the pid.
void AgentChild::kill_and_wait() {
  std::lock_guard lock(mu_);
  auto r = observe_locked(false);
  if (!r || *r) return;
  (void)child_.kill(SIGKILL);
  (void)observe_locked(true);
}

// Signals the whole group, which also reaches programs the agent started and left behind. The
// negative pid works because brel_spawn makes the agent the leader of its own group.
void AgentChild::signal_group_and_release(int sig) {
  std::lock_guard lock(mu_);
  // Until the agent is reaped its pid, and so its group id, cannot belong
  // to anyone else.
  if (released_) return;
  ::kill(-static_cast<pid_t>(pid_), sig);
  // Reaps only after an observed exit, as wait() could block otherwise. The destructor reaps an
  // agent that was not released here.
  if (exit_) {
    (void)child_.wait();
    released_ = true;
  }
}

namespace {

// Closes the agent's input unless a write holds the lock: an agent that
// stopped reading leaves brel_write blocked in the pipe, and waiting for that
// lock would keep the stop (and the application's exit) waiting forever.
bool try_close_stdin(AgentProcess& agent) {
  std::unique_lock lock(agent.stdin_mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // The agent then reads end of file on its input, which is its request to finish.
  agent.stdin_fd.reset();
  return true;
}

}  // namespace

// Stops in stages: close the input, wait up to the grace period for a voluntary exit, kill the
// agent if it is still there, then kill what remains of its group and reap. The order matters,
// since after reaping the pid may no longer be used.
void terminate_child(AgentProcess& agent, std::uint64_t grace_seconds) {
  bool closed = try_close_stdin(agent);
  const auto start = Clock::now();
  while (true) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    // Compares whole seconds, so a grace of 0 ends the loop at once: 0 >= 0 on the first pass.
    if (static_cast<std::uint64_t>(elapsed.count()) >= grace_seconds) break;
    if (!agent.child->is_running()) break;
    std::this_thread::sleep_for(kPollInterval);
    // A write that was blocked before may have finished by now, so the agent can still get its end
    // of input within the grace period.
    if (!closed) closed = try_close_stdin(agent);
  }
  if (agent.child->is_running()) agent.child->kill_and_wait();
  agent.child->signal_group_and_release(SIGKILL);
  // The blocked write fails now that its reader is gone; the pipe closes with
  // it or, at the latest, when the last user lets go of the agent.
  if (!closed) (void)try_close_stdin(agent);
}

// ---- Registry -----------------------------------------------------------

Registry::~Registry() {
  kill_all();
}

// Gives no grace and stops the agents one after another with the registry locked, so no agent can
// be added, found or taken until all are gone.
void Registry::kill_all() {
  std::lock_guard lock(mu_);
  auto entries = std::move(map_);
  // A moved-from map has no guaranteed content; clearing it makes it surely empty.
  map_.clear();
  for (auto& [id, agent] : entries) terminate_child(*agent, 0);
}

// The returned pointer shares ownership, so the agent stays valid for the caller even if another
// thread takes it out right after.
std::shared_ptr<AgentProcess> Registry::find(const std::string& proc_id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(proc_id);
  return it == map_.end() ? nullptr : it->second;
}

// Removes the entry before the agent is stopped: only one caller can get it, and the slow stop
// then runs without the registry's lock.
std::shared_ptr<AgentProcess> Registry::take(const std::string& proc_id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(proc_id);
  if (it == map_.end()) return nullptr;
  auto agent = std::move(it->second);
  map_.erase(it);
  return agent;
}

std::size_t Registry::size() {
  std::lock_guard lock(mu_);
  // Includes agents that have ended but have not been taken out or replaced yet.
  return map_.size();
}

// ---- Commands -----------------------------------------------------------

CmdResult<nlohmann::json> brel_spawn(Registry& registry, const std::string& proc_id,
                                     const std::string& cwd,
                                     const std::optional<std::string>& resume,
                                     const std::optional<std::vector<std::string>>& extra_args,
                                     const std::optional<std::string>& area,
                                     std::optional<bool> images, kestrun::shell::Channel on_event) {
  auto program = find_brel_binary();
  if (!program) return fail(CommandError(not_found_message()));

  // Held until the new agent is entered, so two calls with the same id cannot both pass the check
  // and start one each.
  auto lock = registry.lock();
  auto& entries = registry.entries_locked();
  // An entry whose agent has ended does not stand in the way; it is replaced at the end of this
  // function.
  if (auto it = entries.find(proc_id); it != entries.end() && it->second->child->is_running()) {
    return fail(CommandError("processo '" + proc_id + "' já está em execução"));
  }
  std::vector<std::string> accepted;
  if (extra_args) {
    for (const auto& a : *extra_args) {
      // Arguments come from the caller and go on a command line, so anything except this one flag
      // is refused before a process exists.
      if (a != "--no-session") return fail(CommandError("argumento do motor não aceito: " + a));
      accepted.push_back(a);
    }
  }
  if (area) {
    if (*area != "chat") return fail(CommandError("área do motor não aceita: " + *area));
    accepted.push_back("--tools");
    accepted.push_back(images.value_or(false) ? kChatToolsWithImages : kChatTools);
    if (auto chat = chat_dir(); !chat) return fail(CommandError(chat.error()));
  }
  {
    std::error_code ec;
    if (!fs::is_directory(fs::path(cwd), ec)) {
      return fail(CommandError("a pasta desta conversa não existe mais: " + cwd));
    }
  }

  ChildCommand cmd;
  cmd.program = program->string();
  apply_child_env(cmd);
  cmd.arg("--mode").arg("rpc-ui").arg("--cwd").arg(cwd);
  if (resume) cmd.arg("--resume").arg(*resume);
  for (auto& a : accepted) cmd.arg(std::move(a));
  cmd.set_env("NOX_RPC_EMIT_TITLE", "1")
      .set_env("NOX_RPC_EMIT_TOKEN_RATE", "1")
      .set_env("NOX_RPC_MCP_ON_DEMAND", "1")
      .set_env("NOX_RPC_STT_IDLE_MS", "180000")
      .set_env("NOX_RPC_FAST_MODEL_LIST", "1")
      .set_env("NOX_RPC_JS_EVAL_IDLE_MS", "600000")
      .set_env("NOX_RPC_INTERACTIVE_JOBS", "1")
      .set_env("NOX_RPC_SUBAGENT_STREAM", "1");
  cmd.cwd = fs::path(cwd);
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = ChildStdio::Pipe;
  apply_brel_env(cmd);
  // signal_group_and_release depends on this: without a group of its own, the agent's pid would
  // not name a group.
  cmd.new_process_group = true;

  auto started = spawn_child(cmd);
  if (!started) return fail(CommandError("falha ao iniciar brel: " + started.error()));
  const auto pid = static_cast<std::uint32_t>(started->pid());
  KLOG_INFO("engine", "engine.spawn",
            {{"procId", proc_id},
             {"pid", pid},
             {"resume", resume.has_value()},
             {"area", area ? nlohmann::json(*area) : nlohmann::json(nullptr)}});

  // The pipes are moved out first, because *started itself moves into AgentChild below.
  UniqueFd out = std::move(started->stdout_pipe);
  UniqueFd err = std::move(started->stderr_pipe);
  // A roomier pipe lets a fast writer run ahead of the 8 KiB reads instead of
  // waking the reader for every few KiB; best effort.
  if (out) (void)::fcntl(out.get(), F_SETPIPE_SZ, kStdoutPipeBytes);
  auto agent = std::make_shared<AgentProcess>();
  agent->stdin_fd = std::move(started->stdin_pipe);
  agent->pid = pid;
  agent->child = std::make_shared<AgentChild>(std::move(*started));
  if (!out || !err) {
    // Dropping the handle kills and reaps the agent.
    return fail(CommandError(!out ? "stdout indisponível" : "stderr indisponível"));
  }

  ReaderContext ctx{proc_id, std::move(on_event), pid};
  try {
    std::thread(stderr_reader, ctx, std::move(err)).detach();
  } catch (const std::system_error& e) {
    // No entry holds the agent yet, so returning drops its last owner, and ~AgentChild kills and
    // reaps it.
    return fail(CommandError("falha ao iniciar brel: " + os_error_text(e.code())));
  }
  try {
    std::thread(stdout_reader, ctx, std::move(out), agent->child).detach();
  } catch (const std::system_error& e) {
    // The stderr reader ends when the killed agent's pipe closes.
    terminate_child(*agent, 0);
    return fail(CommandError("falha ao iniciar brel: " + os_error_text(e.code())));
  }
  // Entered only when both readers run, so a registered agent has its output drained. An old entry
  // under this id loses its registry owner here.
  entries[proc_id] = std::move(agent);
  return nlohmann::json{{"pid", pid}};
}

// Appends a newline to `line` and writes both to the agent's input. The call blocks while the pipe
// is full; the registry's lock is already free by then, so brel_kill can still take the agent.
CmdResult<void> brel_write(Registry& registry, const std::string& proc_id,
                           const std::string& line) {
  auto agent = registry.find(proc_id);
  if (!agent) return fail(CommandError("processo '" + proc_id + "' não existe"));
  std::lock_guard lock(agent->stdin_mu);
  if (!agent->stdin_fd) return fail(CommandError("stdin já fechado"));
  // Both pieces are written under one lock, so lines from two callers cannot mix.
  const std::string_view pieces[] = {line, "\n"};
  for (std::string_view piece : pieces) {
    if (auto written = kestrun::write_all(agent->stdin_fd.get(), piece); !written)
      return fail(CommandError(os_error_text(written.error())));
  }
  return {};
}

void brel_kill(Registry& registry, const std::string& proc_id) {
  brel_kill(registry, proc_id, kKillGraceSeconds);
}

// An unknown id does nothing, so a second kill of the same agent is harmless. The stop runs on the
// caller's thread and can last for the whole grace period.
void brel_kill(Registry& registry, const std::string& proc_id, std::uint64_t grace_seconds) {
  auto agent = registry.take(proc_id);
  if (agent) terminate_child(*agent, grace_seconds);
}

void brel_kill_all(Registry& registry) {
  registry.kill_all();
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Returns the first run of digits and dots: "brel/1.4.2-rc1" gives "1.4.2" and "v2" gives "2".
// Text without a digit gives nothing; the form is not checked any further.
std::optional<std::string> semver_of(std::string_view version) {
  std::size_t i = 0;
  while (i < version.size() && !(version[i] >= '0' && version[i] <= '9')) ++i;
  if (i == version.size()) return std::nullopt;
  std::size_t j = i;
  while (j < version.size() && ((version[j] >= '0' && version[j] <= '9') || version[j] == '.')) ++j;
  return std::string(version.substr(i, j - i));
}

CmdResult<nlohmann::ordered_json> brel_cli(const std::vector<std::string>& args,
                                           const std::optional<std::string>& cwd,
                                           std::optional<std::uint64_t> timeout_ms) {
  // Exact forms only, so an extra or reordered argument is refused too.
  const bool allowed = (args.size() == 1 && args[0] == "usage") ||
                       (args.size() == 2 && args[0] == "usage" && args[1] == "--json");
  if (!allowed) {
    return fail(CommandError("'" + join(args, " ") +
                             "' não é um comando do app; ele usa: brel usage --json"));
  }
  auto program = find_brel_binary();
  if (!program) return fail(CommandError(not_found_message()));

  clean_child_env_init();
  ChildCommand cmd;
  cmd.program = program->string();
  apply_child_env(cmd);
  for (const auto& a : args) cmd.arg(a);
  if (cwd) cmd.cwd = fs::path(*cwd);
  apply_brel_env(cmd);

  const std::uint64_t ms = timeout_ms.value_or(60000);
  // Milliseconds stay exact through the split into seconds and nanoseconds;
  // beyond a century (which nanoseconds could not hold for long) it is a century.
  constexpr std::uint64_t kCenturyMs = 100ULL * 366 * 24 * 3600 * 1000;
  // 1500 ms becomes 1 s plus 500000000 ns. The cap is about 3.16e18 ns, which still fits a signed
  // 64-bit count.
  const std::uint64_t bounded = std::min(ms, kCenturyMs);
  auto limit =
      std::chrono::seconds(bounded / 1000) + std::chrono::nanoseconds((bounded % 1000) * 1000000);
  auto ran = run_with_timeout(cmd, limit);
  if (!ran) return fail(CommandError(ran.error()));
  nlohmann::ordered_json out;
  // A run that ends with a nonzero code is still a success of this call; the caller reads "code",
  // which is null when there is no exit code.
  out["code"] = ran->exit_code ? nlohmann::ordered_json(*ran->exit_code) : nullptr;
  out["stdout"] = std::move(ran->out);
  out["stderr"] = std::move(ran->err);
  return out;
}

// Never returns a failure: problems go into the "error" field, with version and semver null. On
// success there is no "error" key.
nlohmann::ordered_json brel_info() {
  nlohmann::ordered_json out;
  const std::string agent = utf8_lossy(agent_dir().native());
  auto program = find_brel_binary();
  if (!program) {
    out["path"] = nullptr;
    out["version"] = nullptr;
    out["semver"] = nullptr;
    out["agentDir"] = agent;
    out["error"] = not_found_message();
    return out;
  }
  out["path"] = utf8_lossy(program->native());
  clean_child_env_init();
  ChildCommand cmd;
  cmd.program = program->string();
  apply_child_env(cmd);
  cmd.arg("--version");
  auto ran = run_with_timeout(cmd, std::chrono::seconds(20));
  std::optional<std::string> error;
  if (!ran) {
    error = ran.error();
  } else if (ran->exit_code != 0) {
    // An absent exit code also differs from 0 and lands here. The text reads "Some(2)" for code 2
    // and "None" without one.
    std::string status =
        ran->exit_code ? "Some(" + std::to_string(*ran->exit_code) + ")" : std::string("None");
    error = "brel --version saiu com " + status + ": " + std::string(trim_unicode_space(ran->err));
  }
  if (error) {
    out["version"] = nullptr;
    out["semver"] = nullptr;
    out["agentDir"] = agent;
    out["error"] = *error;
    return out;
  }
  // The program's output usually ends in a newline, which must not become part of the version.
  std::string version(trim_unicode_space(ran->out));
  auto semver = semver_of(version);
  out["version"] = version;
  out["semver"] = semver ? nlohmann::ordered_json(*semver) : nullptr;
  out["agentDir"] = agent;
  return out;
}

}  // namespace kestrun::agent
