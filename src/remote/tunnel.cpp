/*
 * Runs the quick tunnel program as a child process and turns its output into tunnel events.
 * start() replaces the handle kept in Remote and launches a worker thread, which fetches the
 * program, runs it and tries again after a growing wait. A second thread per run reads the
 * program's stderr and feeds lines into the same queue that carries the handle's Stop message. The
 * worker picks the public address out of those lines and reports it only once it answers from
 * outside. The child sits in a TunnelProcess shared by worker and handle, so either side can kill
 * it.
 */
#include "src/remote/tunnel.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/files/atomic_write.hpp"
#include "core/files/dirs.hpp"
#include "core/files/file_read.hpp"
#include "core/files/line_reader.hpp"
#include "core/files/paths.hpp"
#include "core/log/log.hpp"
#include "core/process/child_env.hpp"
#include "core/system/os_error.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "src/remote/state.hpp"

extern char** environ;

namespace kestrun::remote::tunnel {

namespace {

using remote::TunnelEvent;

// Written out by range so that the result does not depend on the locale and bytes outside ASCII
// are simply false.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Linux takes at most 15 characters for a thread name; a longer one is refused, and the result is
// ignored here.
void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

// ---- Settings ------------------------------------------------------------------

Settings Settings::builtin() {
  return Settings{"trycloudflare.com", "https://cloudflare-dns.com"};
}

// ---- Address check -----------------------------------------------------------

namespace {

// The host as a query value: everything but unreserved characters escaped.
std::string query_escaped(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Without the unsigned type a byte above 127 could be negative and index outside kHex. A
      // colon, 0x3A, becomes %3A.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The body of an answer, or none past `limit` bytes or on a read error.
std::optional<std::string> read_body(setup::DownloadResponse& response, std::size_t limit) {
  // The limit is tested after each append, so the string may pass it by up to one buffer before
  // the body is given up. An answer without content gives an empty string, which is different from
  // none.
  std::string body;
  char buffer[16384];
  while (true) {
    auto got = response.read(buffer, sizeof buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return body;
    body.append(buffer, *got);
    if (body.size() > limit) return std::nullopt;
  }
}

// The client's own words, without the downloader's prefix.
std::string client_error(std::string text) {
  constexpr std::string_view kPrefix = "falha no download: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

}  // namespace

AddressCheck check_address(const std::string& url_in, const std::string& resolver,
                           std::chrono::milliseconds request_limit) {
  // Trailing slashes go first, so that adding /ping below gives a single slash and the host
  // carries none into the DNS query.
  std::string url = url_in;
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string host;
  if (auto at = url.find("https://"); at != std::string::npos) host = url.substr(at + 8);

  // Public DNS: a name that does not resolve there is not published yet. Any
  // answer that does not say so leaves the decision to the self test.
  setup::RequestOptions dns;
  dns.headers = {"accept: application/dns-json"};
  dns.total_timeout = request_limit;
  auto answer = setup::send_download_request(
      resolver + "/dns-query?name=" + query_escaped(host) + "&type=A", false, dns);
  // A failed query, another status, a body over 65536 bytes or one that is not JSON all skip this
  // block and fall through to the ping.
  if (answer && answer->status() == 200) {
    if (auto body = read_body(*answer, 65536)) {
      // The false argument turns off exceptions: bad JSON comes back as a discarded value.
      auto parsed = nlohmann::json::parse(*body, nullptr, false);
      if (!parsed.is_discarded()) {
        // Once the body is JSON, only Status 0 together with a non-empty Answer list counts as
        // published. A reply with Status 0 and no Answer means the name has no address record yet.
        // The type checks come before the comparisons, so an unexpected shape gives false.
        bool published = parsed.is_object() && parsed.contains("Status") &&
                         parsed["Status"].is_number_integer() && parsed["Status"] == 0 &&
                         parsed.contains("Answer") && parsed["Answer"].is_array() &&
                         !parsed["Answer"].empty();
        if (!published) {
          return {AddressCheck::Outcome::NotYet, "o nome ainda não existe no DNS público"};
        }
      }
    }
  }

  setup::RequestOptions ping;
  ping.total_timeout = request_limit;
  auto reply = setup::send_download_request(url + "/ping", false, ping);
  if (!reply) return {AddressCheck::Outcome::NotYet, client_error(std::move(reply).error())};
  std::uint16_t status = reply->status();
  // The outcome steers run_attempt: Ok reports the tunnel as up, a 404 means something else
  // answers at that address and ends the attempt at once, and the rest is asked again until the
  // check window closes.
  if (status == 200) return {AddressCheck::Outcome::Ok, ""};
  if (status == 404) return {AddressCheck::Outcome::WrongDestination, "HTTP 404"};
  return {AddressCheck::Outcome::NotYet, "HTTP " + std::to_string(status)};
}

// ---- Output --------------------------------------------------------------

std::optional<std::string> find_public_url(std::string_view line, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  std::size_t at = line.find(kScheme);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at;
  while (end < line.size()) {
    char c = line[end];
    if (!(ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':')) break;
    ++end;
  }
  std::string_view run = line.substr(at, end - at);
  std::string suffix = "." + std::string(domain);
  if (!run.starts_with(kScheme) || run.size() < kScheme.size() + suffix.size() ||
      !run.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view label = run.substr(kScheme.size(), run.size() - kScheme.size() - suffix.size());
  if (label.empty()) return std::nullopt;
  for (char c : label) {
    if (!(ascii_alnum(c) || c == '-')) return std::nullopt;
  }
  return std::string(run);
}

// Keeps the message after the level mark, which is five characters long with its spaces: "x WRN
// slow link" gives "slow link". ERR is looked for before WRN, and a line that only contains
// "error" is kept whole.
std::optional<std::string> notable_text(std::string_view line) {
  bool notable = line.find(" ERR ") != std::string_view::npos ||
                 line.find(" WRN ") != std::string_view::npos ||
                 to_lower_ascii(line).find("error") != std::string::npos;
  if (!notable) return std::nullopt;
  std::string_view kept = line;
  if (auto at = line.find(" ERR "); at != std::string_view::npos) {
    kept = line.substr(at + 5);
  } else if (auto w = line.find(" WRN "); w != std::string_view::npos) {
    kept = line.substr(w + 5);
  }
  return std::string(trim_ascii_space(kept));
}

namespace {
template <class Lines>
bool any_expired(const Lines& lines) {
  // The words must be lower case, since each line is lowered before the search.
  static constexpr std::string_view kWords[] = {"outdated", "too old", "no longer supported",
                                                "unsupported version", "deprecated"};
  for (const auto& line : lines) {
    std::string low = to_lower_ascii(line);
    for (auto word : kWords) {
      if (low.find(word) != std::string::npos) return true;
    }
  }
  return false;
}
}  // namespace

bool version_expired(const std::vector<std::string>& lines) {
  return any_expired(lines);
}
bool version_expired(const std::deque<std::string>& lines) {
  return any_expired(lines);
}

// Starting at 1 the waits run 2, 4, 8, 16, 32, 60 and then stay at 60. Capping at 30 before
// doubling also means that no input can overflow.
std::uint64_t next_backoff(std::uint64_t seconds) {
  return 2 * std::min<std::uint64_t>(seconds, 30);
}

// ---- Worker channel ----------------------------------------------------------

namespace detail {
// The queue shared by both ends of the channel. The sender count tells the receiver when nothing
// more can come, and receiver_alive tells senders that a message would never be read.
struct CommandQueue {
  std::mutex mu;  // guards everything below
  std::condition_variable ready;
  std::deque<WorkerMessage> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

CommandSender::CommandSender(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}
CommandSender::CommandSender(const CommandSender& other) : q_(other.q_) {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}
// A move takes over the other's place in the count, so the count stays as it is; the emptied
// sender is skipped by its destructor.
CommandSender::CommandSender(CommandSender&& other) noexcept : q_(std::move(other.q_)) {}
// The argument is taken by value, so after the swap it holds the old queue and its destructor
// lowers that queue's count. Assigning an empty sender is therefore how a sender lets go.
CommandSender& CommandSender::operator=(CommandSender other) noexcept {
  std::swap(q_, other.q_);
  return *this;
}
CommandSender::~CommandSender() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  // The receiver may be asleep with an empty queue; without this wake-up it would not notice that
  // the last sender has gone.
  if (--q_->senders == 0) q_->ready.notify_all();
}

bool CommandSender::send(WorkerMessage message) const {
  if (!q_) return false;
  std::lock_guard lock(q_->mu);
  if (!q_->receiver_alive) return false;
  q_->items.push_back(std::move(message));
  q_->ready.notify_one();
  return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::CommandQueue> q) : q_(std::move(q)) {}

CommandReceiver::~CommandReceiver() {
  if (!q_) return;
  // Declared before the lock so that it is destroyed after it: the unread messages are freed with
  // the mutex already released.
  std::deque<WorkerMessage> dropped;
  std::lock_guard lock(q_->mu);
  q_->receiver_alive = false;
  dropped.swap(q_->items);
}

CommandReceiver::Status CommandReceiver::receive(WorkerMessage& out,
                                                 std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(q_->mu);
  // Messages already queued are handed out before Disconnected is reported. They also win over the
  // deadline, because wait_until tests this condition even when the time has passed.
  auto ready = [&] { return !q_->items.empty() || q_->senders == 0; };
  if (deadline) {
    if (!q_->ready.wait_until(lock, *deadline, ready)) return Status::TimedOut;
  } else {
    q_->ready.wait(lock, ready);
  }
  if (q_->items.empty()) return Status::Disconnected;
  out = std::move(q_->items.front());
  q_->items.pop_front();
  return Status::Message;
}

std::pair<CommandSender, CommandReceiver> make_command_channel() {
  auto q = std::make_shared<detail::CommandQueue>();
  return {CommandSender(q), CommandReceiver(q)};
}

// ---- The process --------------------------------------------------------------

void stop_process(TunnelProcess& process) {
  {
    // Worker and handle may both get here. The mutex is held until the child is reaped, so the
    // second one waits and then finds no child; only the removal of the pid file is repeated.
    std::lock_guard lock(process.mu);
    if (process.child) {
      RunningChild& running = *process.child;
      // kill with -1 would signal every process the user may reach, and with 0 the application's
      // own group, so only a group above 1 is used.
      if (running.group > 1) ::kill(-running.group, SIGKILL);
      // A reaped pid may already belong to another process, so it is no longer signalled.
      if (!running.child.reaped()) (void)running.child.kill(SIGKILL);
      running.child.stdin_pipe.reset();
      (void)running.child.wait();
      process.child.reset();  // closes what is left of its pipes and descriptor
    }
  }
  std::error_code ignored;
  fs::remove(process.pid_file, ignored);
}

namespace {

// A signed 32-bit number with an optional leading "+".
std::optional<std::int32_t> parse_pid(std::string_view text) {
  // from_chars does not accept a leading plus, hence the step before it. The whole text must be
  // used up: "12a" gives none, as does a number too large for 32 bits.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The pid file may outlive its process, and the system may have given the number to another
// program since. The process is therefore killed only when its /proc exe link names this very
// program; the file is removed in either case.
void end_leftover(const fs::path& program, const fs::path& pid_file,
                  const SignalFunction& send_signal) {
  if (auto text = read_whole_file(pid_file)) {
    auto pid = parse_pid(trim_ascii_space(*text));
    // Pid 1 must be kept out, since its negated form would address every process instead of one
    // group.
    if (pid && *pid >= 2) {
      std::error_code ec;
      fs::path resolved = fs::canonical(program, ec);
      // The exe link shows the path with symlinks resolved, so the program's path is resolved as
      // well; if that fails, for example because the file is gone, the path is compared as given.
      std::string expected = path_text(ec ? program : resolved);
      std::string link = path_text(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec));
      if (ec) link.clear();
      // Linux appends " (deleted)" to the link when the file was removed while still running, as
      // happens when the program is downloaded anew.
      if (!link.empty() && (link == expected || link == expected + " (deleted)")) {
        // The program is started as leader of its own group, so its pid is also the group's
        // number. The second signal covers the case where no such group exists.
        send_signal(-*pid, SIGKILL);
        send_signal(*pid, SIGKILL);
        KLOG_AT(log::Level::warn, "kestrun_lib::tunnel",
                "tunnel: ended a cloudflared left from before (pid " + std::to_string(*pid) + ")");
      }
    }
  }
  std::error_code ignored;
  fs::remove(pid_file, ignored);
}

// Runs in the child between fork and exec, so it keeps to plain system calls. The order counts: if
// the application died before prctl took effect, no signal would ever come, and the changed parent
// pid reveals that case. The result is 0 to go on, an errno, or -1 when the parent is gone.
int exec_guard(pid_t app_pid) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return errno;
  if (::getppid() != app_pid) return -1;
  return 0;
}

// Port 0 for the metrics lets the system choose a free one, so two runs cannot collide. The tunnel
// leads to the relay port on the loopback address.
ChildCommand tunnel_command(const fs::path& program, const fs::path& config,
                            std::uint16_t relay_port) {
  ChildCommand cmd;
  cmd.program = program.string();
  cmd.args = {
      "tunnel",    "--no-autoupdate", "--config", config.string(),
      "--metrics", "127.0.0.1:0",     "--url",    "http://127.0.0.1:" + std::to_string(relay_port)};
  apply_child_env(cmd);
  // The program reads its own settings from these names: none of the
  // application's may steer it.
  for (const std::string& entry : child_environment(cmd.env)) {
    if (entry.starts_with("TUNNEL_")) cmd.remove_env(entry.substr(0, entry.find('=')));
  }
  cmd.stdin_mode = ChildStdio::Null;
  cmd.stdout_mode = ChildStdio::Null;
  // Only stderr is piped, because read_output takes the log lines, and with them the address, from
  // there.
  cmd.stderr_mode = ChildStdio::Pipe;
  // stop_process and end_leftover signal a whole group; without a group of its own the child would
  // share the application's.
  cmd.new_process_group = true;
  return cmd;
}

namespace {
int run_exec_guard(const void* data) {
  return exec_guard(*static_cast<const pid_t*>(data));
}
}  // namespace

Result<Child> spawn_tunnel(const ChildCommand& command) {
  ChildCommand cmd = command;
  // Taken before the fork, so the child can compare it with its parent's pid. The hook keeps only
  // a pointer to this local, which lives until spawn_child returns.
  const pid_t app = ::getpid();
  cmd.pre_exec = PreExecHook{&run_exec_guard, &app, kAppGone};
  return spawn_child(cmd);
}

void read_output(CommandSender sender, std::uint64_t generation, UniqueFd stream) {
  if (stream) {
    LineReader reader(stream.get());
    std::string line;
    while (reader.next(line) == LineReader::Status::Line) {
      // Invalid UTF-8 ends the reading like the end of the stream: the pipe is closed and the
      // worker, on receiving End, treats the tunnel as closed.
      if (!utf8_valid(line)) break;
      if (line.ends_with('\n')) line.pop_back();
      if (line.ends_with('\r')) line.pop_back();
      sender.send({WorkerMessage::Kind::Line, std::move(line), generation});
      line.clear();
    }
    stream.reset();
  }
  // Sent also when there was no stream, so that the worker learns of the end instead of waiting on
  // a silent queue.
  sender.send({WorkerMessage::Kind::End, {}, generation});
}

// ---- Worker -----------------------------------------------------------------------

namespace {

// What run_worker needs to choose its next step: expired selects the kind of event, and found, set
// once the address was up, resets the wait between attempts.
struct AttemptFailure {
  std::string error;
  bool expired = false;
  bool found = false;
};

void report(Worker& w, TunnelEvent event) {
  if (w.report) w.report(std::move(event));
}

// Waits for Stop (or the last sender gone), ignoring everything else.
void park(Worker& w) {
  // Used after failures that another try would not mend. The worker stays in place and reports
  // nothing more until its handle is stopped.
  WorkerMessage m;
  while (true) {
    auto status = w.receiver.receive(m, std::nullopt);
    if (status == CommandReceiver::Status::Disconnected) return;
    if (m.kind == WorkerMessage::Kind::Stop) return;
  }
}

// The wait between attempts; false when the worker is to end.
bool wait_backoff(Worker& w, std::uint64_t& backoff) {
  if (w.on_backoff) w.on_backoff(backoff);
  // A fixed end time, so late lines from the previous run wake the loop without making the wait
  // longer.
  const auto until = Clock::now() + w.timing.backoff_unit * static_cast<long>(backoff);
  WorkerMessage m;
  while (true) {
    if (w.process->stop) return false;
    auto status = w.receiver.receive(m, until);
    if (status == CommandReceiver::Status::Disconnected) return false;
    if (status == CommandReceiver::Status::TimedOut) break;
    if (m.kind == WorkerMessage::Kind::Stop) return false;
  }
  if (w.process->stop) return false;
  // Raised only after a full wait, so the value just used is the one on_backoff was given.
  backoff = next_backoff(backoff);
  return true;
}

// Sleeps `total` in short steps; false when a stop was asked for meanwhile.
bool sleep_watching_stop(Worker& w, Clock::duration total) {
  // During an address check the queue is not read, so the Stop message would go unseen; the flag
  // is polled instead. The last step is shortened to end on time.
  const auto until = Clock::now() + total;
  while (true) {
    if (w.process->stop) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(w.timing.stop_look, until - now));
  }
}

// One start of the program until it fails; none when the worker is to end.
std::optional<AttemptFailure> run_attempt(Worker& w, const fs::path& program) {
  // A worker told to stop starts nothing more, not even the program's check.
  if (w.process->stop) return std::nullopt;
  // Checked again right before each start, although run_worker has just done so. Removing the file
  // makes the next round download it instead of failing here again.
  if (!setup::file_matches_pin(program, w.pin.size, w.pin.sha256)) {
    std::error_code ignored;
    fs::remove(program, ignored);
    return AttemptFailure{"o programa do túnel mudou no disco e foi apagado; será baixado de novo"};
  }
  report(w, TunnelEvent::starting());
  // Each start has its own number. The reader of an earlier run may still deliver lines or its
  // End, and the loop below drops what carries another number.
  const std::uint64_t generation = ++w.generation;

  const fs::path config = w.bin / kConfigFile;
  if (auto written = write_atomic(config, ""); !written) {
    return AttemptFailure{path_text(config) + ": " + os_error_text(written.error())};
  }

  if (w.process->stop) return std::nullopt;  // asked while the program was checked
  const ChildCommand command = tunnel_command(program, config, w.relay_port);
  auto spawned = w.spawn ? w.spawn(command) : spawn_tunnel(command);
  if (!spawned) return AttemptFailure{"o túnel não abriu: " + spawned.error()};
  Child child = std::move(*spawned);
  const pid_t pid = child.pid();
  // The pipe is taken out before the child moves into the shared process, as the reader thread has
  // to own it.
  UniqueFd output = std::move(child.stderr_pipe);
  (void)write_atomic(w.process->pid_file, std::to_string(pid));
  {
    std::lock_guard lock(w.process->mu);
    w.process->child = RunningChild{std::move(child), pid};
  }
  // The handle sets the flag before it looks for a child to kill. If it looked before the child
  // was stored above, it found none, and this second test lets the worker end the child itself.
  if (w.process->stop) {
    stop_process(*w.process);
    return std::nullopt;
  }

  try {
    std::thread([sender = w.sender, generation, fd = std::move(output)]() mutable {
      name_thread("tunnel-log");
      read_output(std::move(sender), generation, std::move(fd));
    }).detach();
  } catch (const std::system_error& e) {
    stop_process(*w.process);
    return AttemptFailure{os_error_text(e.code())};
  }

  const auto started = Clock::now();
  bool found = false;
  std::deque<std::string> notable;
  // Kills the child before the failure is returned, so no attempt leaves one running. found is
  // captured by reference and read at the time of the call.
  auto failure = [&](std::string error, bool expired) {
    stop_process(*w.process);
    return AttemptFailure{std::move(error), expired, found};
  };
  WorkerMessage m;
  while (true) {
    std::optional<Clock::time_point> deadline;
    // Counted from the start, so a program that keeps logging cannot push the limit back. Once the
    // address is up there is no deadline, and the loop waits for End or Stop.
    if (!found) deadline = started + w.timing.address_wait;
    auto status = w.receiver.receive(m, deadline);
    if (status == CommandReceiver::Status::TimedOut) {
      return failure("o túnel não deu um endereço em 60 s", version_expired(notable));
    }
    // The status is tested before the message, because m is filled only when a message was
    // received.
    if (status == CommandReceiver::Status::Disconnected || m.kind == WorkerMessage::Kind::Stop) {
      stop_process(*w.process);
      return std::nullopt;
    }
    if (m.generation != generation) continue;
    if (m.kind == WorkerMessage::Kind::End) {
      std::string error =
          notable.empty() ? std::string("o túnel fechou") : "o túnel fechou: " + notable.back();
      return failure(std::move(error), version_expired(notable));
    }
    if (!found) {
      if (auto url = find_public_url(m.text, w.domain)) {
        const auto check_started = Clock::now();
        // The window is tested after a check, so at least one check is made however short it is.
        // Lines that arrive meanwhile stay in the queue and are handled afterwards.
        while (true) {
          AddressCheck checked = w.check(*url);
          if (checked.outcome == AddressCheck::Outcome::Ok) {
            report(w, TunnelEvent::up(*url));
            found = true;
            break;
          }
          if (checked.outcome == AddressCheck::Outcome::WrongDestination) {
            return failure("o endereço do túnel não leva a este computador (" + checked.text + ")",
                           false);
          }
          if (Clock::now() - check_started >= w.timing.check_window) {
            return failure("o endereço do túnel não respondeu de fora (" + checked.text + ")",
                           false);
          }
          if (!sleep_watching_stop(w, w.timing.check_interval)) {
            stop_process(*w.process);
            return std::nullopt;
          }
        }
      }
    }
    if (auto text = notable_text(m.text)) {
      notable.push_back(std::move(*text));
      // The last three are enough: the newest goes into the error text, and all of them are
      // searched for signs of an outdated version.
      if (notable.size() > 3) notable.pop_front();
    }
  }
}

}  // namespace

void run_worker(Worker& w) {
  // The run this one replaces may still be downloading the program or
  // writing and removing the pid file: wait for it (it has been told to stop).
  if (w.after.valid()) {
    // The zero wait only asks whether the previous run is still busy, so the callback is called
    // just when there is something to wait for.
    if (w.after.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
        w.waiting_for_previous) {
      w.waiting_for_previous();
    }
    w.after.wait();
  }
  const fs::path program = w.bin / kProgramFile;
  // Comes after the wait above, since the pid file could otherwise still belong to the run being
  // replaced.
  end_leftover(program, w.process->pid_file, [](pid_t pid, int sig) { return ::kill(pid, sig); });

  std::error_code ec;
  fs::create_directories(w.bin, ec);
  // Replaces the folder's permissions with access for the owner alone. The tests on ec are chained
  // so that the first failure is the one reported.
  if (!ec) fs::permissions(w.bin, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    report(w, TunnelEvent::failed(path_text(w.bin) + ": " + os_error_text(ec), false, false));
    park(w);
    return;
  }
  if (w.process->stop) return;

  std::uint64_t backoff = 1;
  while (true) {
    // Prepare the program: fetch it when it does not match its pins.
    std::optional<std::string> error;
    bool retry = true;
    if (!setup::file_matches_pin(program, w.pin.size, w.pin.sha256)) {
      report(w, TunnelEvent::downloading());
      auto fetched = setup::download_verified(w.pin.url(), setup::is_release_asset_host, program,
                                              w.pin.size, w.pin.sha256, w.pin.label);
      if (!fetched) {
        // A file that did not match its pins will not match next time either.
        retry = !fetched.error().starts_with(w.pin.label);
        error = "O túnel não foi baixado: " + fetched.error();
      }
    }
    if (!error) {
      // Done on every round, since a freshly written file need not be executable.
      fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) error = path_text(program) + ": " + os_error_text(ec);
    }
    if (error) {
      report(w, TunnelEvent::failed(*error, false, retry));
      if (!retry) {
        park(w);
        return;
      }
      if (!wait_backoff(w, backoff)) return;
      continue;
    }

    if (w.after_prepare) w.after_prepare();
    auto failed = run_attempt(w, program);
    // None means a stop was asked for, and run_attempt has already ended the child by then.
    if (!failed) return;
    // A tunnel that had been up starts over with the shortest wait; otherwise a long run of
    // earlier failures would still delay its return.
    if (failed->found) backoff = 1;
    if (failed->expired) {
      // An expired version is reported as failed, yet the loop still waits and tries again.
      report(w, TunnelEvent::failed(failed->error, true, true));
    } else if (!failed->error.empty()) {
      report(w, TunnelEvent::retrying(failed->error));
    }
    if (!wait_backoff(w, backoff)) return;
  }
}

TunnelHandle::TunnelHandle(CommandSender sender, std::shared_ptr<TunnelProcess> process)
    : sender_(std::move(sender)), process_(std::move(process)), ended_(process_->ended()) {}

TunnelHandle::~TunnelHandle() {
  stop();
}

void TunnelHandle::stop() {
  if (!process_) return;
  // The order matters: the flag stops a worker that is about to start a child, the message wakes
  // one that is waiting, and the kill ends a child already stored. The call returns once the child
  // is reaped, without waiting for the worker thread; an emptied process_ makes a second call do
  // nothing.
  process_->stop = true;
  sender_.send({WorkerMessage::Kind::Stop});
  stop_process(*process_);
  sender_ = CommandSender();
  process_.reset();
}

std::pair<std::unique_ptr<Worker>, TunnelHandle> prepare_worker(fs::path bin,
                                                                std::uint16_t relay_port,
                                                                EventCallback report,
                                                                WorkerOptions options) {
  auto [sender, receiver] = make_command_channel();
  // The pid file's path is built before bin is moved into the worker below.
  auto process = std::make_shared<TunnelProcess>(bin / kPidFile);
  auto worker = std::make_unique<Worker>(sender, std::move(receiver));
  worker->bin = std::move(bin);
  worker->pin = options.pin ? *options.pin : setup::download_settings().tunnel;
  if (options.check) {
    worker->check = std::move(options.check);
  } else {
    // The settings are captured by value, because options is gone by the time the worker thread
    // calls this.
    worker->check = [resolver = options.settings.resolver, limit = options.timing.request_limit](
                        const std::string& url) { return check_address(url, resolver, limit); };
  }
  worker->relay_port = relay_port;
  worker->process = process;
  worker->report = std::move(report);
  worker->domain = options.settings.domain;
  worker->timing = options.timing;
  worker->on_backoff = std::move(options.on_backoff);
  worker->after_prepare = std::move(options.after_prepare);
  worker->spawn = std::move(options.spawn);
  worker->after = std::move(options.after);
  worker->waiting_for_previous = std::move(options.waiting_for_previous);
  return {std::move(worker), TunnelHandle(std::move(sender), std::move(process))};
}

Result<TunnelHandle> start_worker(fs::path bin, std::uint16_t relay_port, EventCallback report,
                                  WorkerOptions options) {
  auto [worker, handle] =
      prepare_worker(std::move(bin), relay_port, std::move(report), std::move(options));
  try {
    std::thread([worker = std::move(worker)]() mutable {
      name_thread("tunnel");
      run_worker(*worker);
      worker.reset();  // releases its senders, so the event queue closes
    }).detach();
  } catch (const std::system_error& e) {
    // The handle is destroyed on this return, and its destructor runs stop() for the worker that
    // never began.
    return fail(os_error_text(e.code()));
  }
  // A structured binding is not moved on return by itself, so the move is spelled out.
  return std::move(handle);
}

Result<remote::TunnelEvents> start(remote::Remote& remote, kestrun::shell::EventSink* events,
                                   std::optional<std::uint16_t> relay_port, WorkerOptions options) {
  auto [tx, rx] = async::make_unbounded<TunnelEvent>();
  fs::path bin = config_dir() / "bin";
  remote::set_tunnel_state(remote, events, remote::TunnelState{"starting"});
  // Declared outside the block, so the old handle is destroyed after tunnel_mu has been released.
  std::unique_ptr<TunnelHandle> previous;
  {
    std::lock_guard lock(remote.tunnel_mu);
    // The new worker begins once the one it replaces has ended, so the two
    // never share the program, its download or the pid file.
    if (remote.tunnel) options.after = remote.tunnel->ended();
    auto handle = start_worker(
        std::move(bin), relay_port.value_or(0),
        [tx = std::move(tx)](TunnelEvent event) { (void)tx.try_send(std::move(event)); },
        std::move(options));
    // On failure the handle in remote.tunnel has not been touched, so a tunnel that was running
    // goes on.
    if (!handle) return fail(std::move(handle).error());
    // The new handle is stored before the old one is stopped. This cannot block itself: the new
    // worker waits for its predecessor on its own thread, not under this lock.
    previous = std::exchange(remote.tunnel, std::make_unique<TunnelHandle>(std::move(*handle)));
    if (previous) previous->stop();
  }
  return std::move(rx);
}

}  // namespace kestrun::remote::tunnel
