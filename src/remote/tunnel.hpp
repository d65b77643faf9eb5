// The quick tunnel: a pinned copy of the tunnel program, run from the folder
// "bin" of the configuration folder, that gives the relay server this
// application runs on the loopback interface a public https address.
//
// One worker thread ("tunnel") per start fetches and checks the program,
// ends a copy left from an earlier run, starts it, reads its output (thread
// "tunnel-log", one per run) for the public address, checks that address and
// starts it again with a backoff when it fails. It reports through a
// TunnelEvent callback; a TunnelHandle stops it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process/child.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "src/remote/tunnel_event.hpp"
#include "src/setup/download.hpp"

namespace kestrun::shell {
class EventSink;
}

namespace kestrun::remote {
struct Remote;
}

namespace kestrun::remote::tunnel {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files in the folder "bin".
inline constexpr std::string_view kProgramFile = "cloudflared";
inline constexpr std::string_view kPidFile = "cloudflared.pid";
inline constexpr std::string_view kConfigFile = "empty.yml";
// Why a start is refused when the application ended before its child could
// ask to die with it.
inline constexpr const char* kAppGone = "the app is gone";

// Where the public address comes from and how it is checked.
struct Settings {
  std::string domain;    // the quick-tunnel service's domain
  std::string resolver;  // base URL of a public DNS-over-HTTPS resolver
  static Settings builtin();
};

// The worker's waits. Tests shorten them; the texts keep the real figures.
struct Timing {
  Clock::duration address_wait = std::chrono::seconds(60);
  Clock::duration check_window = std::chrono::seconds(90);
  Clock::duration check_interval = std::chrono::seconds(2);
  Clock::duration stop_look = std::chrono::milliseconds(50);
  Clock::duration backoff_unit = std::chrono::seconds(1);  // one step of the backoff
  // Each request of the address check.
  std::chrono::milliseconds request_limit{5000};
};

// ---- Address check ---------------------------------------------------------

struct AddressCheck {
  enum class Outcome { Ok, WrongDestination, NotYet };
  Outcome outcome = Outcome::NotYet;
  std::string text{};
  bool operator==(const AddressCheck&) const = default;
};

using CheckFunction = std::function<AddressCheck(const std::string& url)>;

// Public DNS first (a name that does not resolve yet is "not yet"), then a
// GET of "/ping" on the address itself: 200 ok, 404 another server, anything
// else not yet. Uses the downloader's TLS-verifying client.
AddressCheck check_address(const std::string& url, const std::string& resolver,
                           std::chrono::milliseconds request_limit = std::chrono::seconds(5));

// ---- Output --------------------------------------------------------------

// The public URL in one output line: the first "https://" and the longest run
// after it of letters, digits, '-', '.', '/' and ':', when that is
// "https://" + label + "." + domain with a label of letters, digits and '-'.
std::optional<std::string> find_public_url(std::string_view line, std::string_view domain);

// The text kept of a warning or error line (after " ERR ", else after
// " WRN ", else the whole line, trimmed); none for other lines.
std::optional<std::string> notable_text(std::string_view line);

// Whether the program said that its version is no longer accepted.
bool version_expired(const std::vector<std::string>& lines);
bool version_expired(const std::deque<std::string>& lines);

// The next backoff after a wait of `seconds`: 1, 2, 4 ... 32, 60, 60 ...
std::uint64_t next_backoff(std::uint64_t seconds);

// ---- Worker channel ----------------------------------------------------------

struct WorkerMessage {
  enum class Kind { Line, End, Stop };
  Kind kind = Kind::Stop;
  std::string text{};
  std::uint64_t generation = 0;
};

namespace detail {
struct CommandQueue;
}

// The sending end of the worker's command channel; copies count as senders.
class CommandSender {
 public:
  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<detail::CommandQueue> q);
  CommandSender(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender other) noexcept;
  ~CommandSender();
  // False once the receiver is gone.
  bool send(WorkerMessage message) const;

 private:
  std::shared_ptr<detail::CommandQueue> q_;
};

class CommandReceiver {
 public:
  enum class Status { Message, TimedOut, Disconnected };
  explicit CommandReceiver(std::shared_ptr<detail::CommandQueue> q);
  CommandReceiver(CommandReceiver&&) noexcept = default;
  ~CommandReceiver();
  // The next message, waiting until `deadline` (none: without limit).
  // Disconnected: nothing queued and no sender left.
  Status receive(WorkerMessage& out, std::optional<Clock::time_point> deadline);

 private:
  std::shared_ptr<detail::CommandQueue> q_;
};

std::pair<CommandSender, CommandReceiver> make_command_channel();

// ---- The process --------------------------------------------------------------

struct RunningChild {
  Child child;
  pid_t group = 0;
};

// Shared by the handle and the worker.
struct TunnelProcess {
  explicit TunnelProcess(fs::path pid_file) : pid_file(std::move(pid_file)) {}
  // The last of the handle's stop and the worker's end: nothing of this run
  // touches the files any more.
  ~TunnelProcess() { ended_.set_value(); }
  TunnelProcess(const TunnelProcess&) = delete;
  TunnelProcess& operator=(const TunnelProcess&) = delete;
  const fs::path pid_file;
  std::mutex mu;  // guards `child`; held while a child is killed and reaped
  std::optional<RunningChild> child;
  std::atomic<bool> stop{false};
  // Ready once this record is gone, see the destructor.
  std::shared_future<void> ended() const { return ended_future_; }

 private:
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
};

// Kills the running child's process group and the child, reaps it and
// removes the pid file.
void stop_process(TunnelProcess& process);

// Ends a copy of the program left from an earlier run: the pid in `pid_file`
// (2 or more) is signalled only when its "/proc/{}/exe" is `program` (links
// resolved), possibly followed by " (deleted)". The pid file is removed in
// every case.
using SignalFunction = std::function<int(pid_t pid, int signal)>;
void end_leftover(const fs::path& program, const fs::path& pid_file,
                  const SignalFunction& send_signal);

// In the child before the program starts: asks to be killed with its parent,
// then refuses (-1) when the parent already is not `app_pid`. 0 or an errno.
int exec_guard(pid_t app_pid);

// The command that starts the program: its arguments, the child environment
// without "TUNNEL_" names, the null device as input and output, standard error
// on a pipe, a process group of its own.
ChildCommand tunnel_command(const fs::path& program, const fs::path& config,
                            std::uint16_t relay_port);
// Starts it with exec_guard for the calling process.
Result<Child> spawn_tunnel(const ChildCommand& command);

// Body of the thread "tunnel-log": sends each line of `stream` (or nothing
// when it is not open) and then End.
void read_output(CommandSender sender, std::uint64_t generation, UniqueFd stream);

// ---- Worker -----------------------------------------------------------------------

using EventCallback = std::function<void(remote::TunnelEvent)>;

struct WorkerOptions {
  Settings settings = Settings::builtin();
  Timing timing{};
  // The address check; empty means check_address with settings.resolver.
  CheckFunction check;
  // The pinned program; none means the downloader's settings in force.
  std::optional<setup::TunnelProgramPin> pin;
  // Tests: told every backoff wait, in steps, before it begins.
  std::function<void(std::uint64_t steps)> on_backoff;
  // Tests: called once the program is ready, before it is checked again.
  std::function<void()> after_prepare;
  // Tests: starts the program; empty means spawn_tunnel.
  std::function<Result<Child>(const ChildCommand&)> spawn;
  // The end of the worker this one replaces: the files in "bin" (the pid
  // file, the program, its download) are its own until then.
  std::shared_future<void> after;
  // Tests: told when the worker begins to wait for `after`.
  std::function<void()> waiting_for_previous;
};

// Everything the thread "tunnel" owns.
struct Worker {
  Worker(CommandSender s, CommandReceiver r) : sender(std::move(s)), receiver(std::move(r)) {}
  CommandSender sender;
  CommandReceiver receiver;
  fs::path bin;
  setup::TunnelProgramPin pin;
  CheckFunction check;
  std::uint16_t relay_port = 0;
  std::shared_ptr<TunnelProcess> process;
  EventCallback report;
  std::atomic<std::uint64_t> generation{0};
  std::string domain;
  Timing timing;
  std::function<void(std::uint64_t)> on_backoff;
  std::function<void()> after_prepare;
  std::function<Result<Child>(const ChildCommand&)> spawn;
  std::shared_future<void> after;
  std::function<void()> waiting_for_previous;
};

// Body of the thread "tunnel"; returns only after a stop request.
void run_worker(Worker& worker);

// Stops the worker when dropped: sets the stop flag, sends Stop and ends the
// running child.
class TunnelHandle {
 public:
  TunnelHandle(CommandSender sender, std::shared_ptr<TunnelProcess> process);
  TunnelHandle(TunnelHandle&&) noexcept = default;
  TunnelHandle& operator=(TunnelHandle&&) = delete;
  ~TunnelHandle();
  void stop();
  const std::shared_ptr<TunnelProcess>& process() const { return process_; }
  // Ready once this run has ended: its worker and this handle's stop are done.
  std::shared_future<void> ended() const { return ended_; }

 private:
  CommandSender sender_;
  std::shared_ptr<TunnelProcess> process_;
  std::shared_future<void> ended_;
};

// A worker for the folder `bin` and the handle that stops it, not started.
std::pair<std::unique_ptr<Worker>, TunnelHandle> prepare_worker(fs::path bin,
                                                                std::uint16_t relay_port,
                                                                EventCallback report,
                                                                WorkerOptions options = {});

// Starts the thread "tunnel" for the folder `bin`. Error: the system's text
// when the thread cannot be made.
Result<TunnelHandle> start_worker(fs::path bin, std::uint16_t relay_port, EventCallback report,
                                  WorkerOptions options = {});

// Starts the quick tunnel towards the relay server's loopback port: stores
// the state "starting", starts the worker and puts its handle in `remote`
// (stopping the one there). Returns the worker's event queue.
Result<remote::TunnelEvents> start(remote::Remote& remote, kestrun::shell::EventSink* events,
                                   std::optional<std::uint16_t> relay_port,
                                   WorkerOptions options = {});

}  // namespace kestrun::remote::tunnel
