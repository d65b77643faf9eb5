// The panic record of a fatal signal. The handler may run on any thread at
// any point, inside malloc or with a lock of the log held, so it only uses
// async-signal-safe calls on what installation prepared: a descriptor of the
// log folder (app.log itself may have been rotated since), the program's name
// and code range, and the local time's offset from UTC.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/log/log.hpp"

// The linker's bounds of the program's own code.
extern "C" const char __executable_start;
extern "C" const char etext;

namespace kestrun::log {

// Kept fresh by format_timestamp, which works out the local time anyway.
void remember_utc_offset(long seconds);

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalSlots = 32;

std::atomic<int> g_signal_log_dir{-1};
std::atomic<long> g_utc_offset{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);
// The first thread to take a fatal signal writes the record; another one
// waits for it before ending the process.
std::atomic<int> g_signal_writer{0};
std::atomic<bool> g_signal_written{false};
struct sigaction g_previous_action[kSignalSlots];
char g_program_name[64];
// Room for the handler on a stack overflow of the installing (main) thread.
alignas(16) char g_alternate_stack[64 * 1024];

// A fixed buffer the record is built in; overlong text is cut.
struct LineBuffer {
  char data[1024];
  std::size_t size = 0;
  void put(char c) {
    if (size < sizeof data) data[size++] = c;
  }
  void put(const char* text) {
    while (*text) put(*text++);
  }
  void put_unsigned(std::uint64_t value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (int i = n; i < min_digits; ++i) put('0');
    while (n > 0) put(digits[--n]);
  }
  void put_hex(std::uintptr_t value) {
    put("0x");
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
  }
  // A JSON string; bytes outside ASCII become '?', as the text is not checked.
  void put_json_string(const char* text) {
    put('"');
    for (; *text; ++text) {
      const auto c = static_cast<unsigned char>(*text);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c < 0x20) {
        put("\\u00");
        put("0123456789abcdef"[c >> 4]);
        put("0123456789abcdef"[c & 0xf]);
      } else {
        put(c < 0x80 ? static_cast<char>(c) : '?');
      }
    }
    put('"');
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "?";
}

// The timestamp as format_timestamp writes it, from the remembered offset.
void put_timestamp(LineBuffer& out) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const long offset = g_utc_offset.load(std::memory_order_relaxed);
  std::int64_t local = static_cast<std::int64_t>(now.tv_sec) + offset;
  std::int64_t days = local / 86400;
  std::int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  out.put_unsigned(static_cast<std::uint64_t>(year), 4);
  out.put('-');
  out.put_unsigned(static_cast<std::uint64_t>(month), 2);
  out.put('-');
  out.put_unsigned(static_cast<std::uint64_t>(day), 2);
  out.put('T');
  out.put_unsigned(static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out.put(':');
  out.put_unsigned(static_cast<std::uint64_t>(second_of_day % 3600 / 60), 2);
  out.put(':');
  out.put_unsigned(static_cast<std::uint64_t>(second_of_day % 60), 2);
  out.put('.');
  out.put_unsigned(static_cast<std::uint64_t>(now.tv_nsec / 1000000), 3);
  const long magnitude = offset < 0 ? -offset : offset;
  out.put(offset < 0 ? '-' : '+');
  out.put_unsigned(static_cast<std::uint64_t>(magnitude / 3600), 2);
  out.put(':');
  out.put_unsigned(static_cast<std::uint64_t>(magnitude % 3600 / 60), 2);
}

// The thread's name as current_thread_name gives it.
void thread_name(char (&name)[17]) {
  std::memset(name, 0, sizeof name);
  if (gettid() == getpid()) {
    std::memcpy(name, "main", 5);
    return;
  }
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0 || name[0] == '\0' ||
      std::strncmp(name, g_program_name, 15) == 0) {
    std::memcpy(name, "?", 2);
  }
}

std::uintptr_t program_counter(void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

bool has_fault_address(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
}

void write_signal_record(int sig, const siginfo_t* info, void* context) {
  const int dir = g_signal_log_dir.load();
  if (dir < 0) return;
  LineBuffer line;
  line.put("{\"timestamp\":\"");
  put_timestamp(line);
  line.put("\",\"level\":\"error\",\"src\":\"native\",\"area\":\"panic\",\"message\":\"panic\"");
  line.put(",\"error\":\"fatal signal ");
  line.put(signal_name(sig));
  // Only a fault raised by the processor carries the address it concerns. A
  // sent one (kill, raise: a code of 0 or less) holds the sender's pid where
  // the address would be, so it says who sent it instead.
  if (info && has_fault_address(sig)) {
    if (info->si_code > 0) {
      line.put(", address ");
      line.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else {
      line.put(", sent by pid ");
      line.put_unsigned(static_cast<std::uint64_t>(info->si_pid));
    }
  }
  line.put("\",\"location\":");
  const std::uintptr_t pc = program_counter(context);
  const auto start = reinterpret_cast<std::uintptr_t>(&__executable_start);
  const auto end = reinterpret_cast<std::uintptr_t>(&etext);
  if (pc >= start && pc < end) {
    // "program+0x1234": what addr2line needs, whatever the load address.
    LineBuffer where;
    where.put(g_program_name);
    where.put('+');
    where.put_hex(pc - start);
    where.put('\0');
    line.put_json_string(where.data);
  } else {
    line.put("\"?\"");
  }
  char name[17];
  thread_name(name);
  line.put(",\"thread\":");
  line.put_json_string(name);
  line.put(",\"tid\":");
  line.put_unsigned(static_cast<std::uint64_t>(gettid()));
  line.put("}\n");
  if (line.size == sizeof line.data) line.data[line.size - 1] = '\n';

  const int fd = openat(dir, kAppLogName.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* rest = line.data;
  std::size_t left = line.size;
  while (left > 0) {
    const ssize_t n = write(fd, rest, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest += n;
    left -= static_cast<std::size_t>(n);
  }
  close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!panic_recorded()) {
    int expected = 0;
    if (g_signal_writer.compare_exchange_strong(expected, gettid())) {
      write_signal_record(sig, info, context);
      g_signal_written.store(true);
    } else {
      // Another thread is writing its record: let it finish (2 s at most).
      for (int i = 0; i < 200 && !g_signal_written.load(); ++i) {
        struct timespec pause {
          0, 10 * 1000 * 1000
        };
        nanosleep(&pause, nullptr);
      }
    }
  }
  // The action that was there before (normally the default one) handles the
  // signal once this handler returns: a core dump or the exit status by signal.
  if (static_cast<std::size_t>(sig) < kSignalSlots)
    sigaction(sig, &g_previous_action[sig], nullptr);
  raise(sig);
  errno = saved_errno;
}

}  // namespace

void remember_utc_offset(long seconds) {
  g_utc_offset.store(seconds, std::memory_order_relaxed);
}

void install_fatal_signal_handlers(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (const int old = g_signal_log_dir.exchange(fd); old >= 0) ::close(old);
  std::strncpy(g_program_name, program_invocation_short_name, sizeof g_program_name - 1);
  // The offset as of now, until the log's first timestamp refreshes it.
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  remember_utc_offset(local.tm_gmtoff);

  stack_t stack{};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof g_alternate_stack;
  (void)sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) {
    struct sigaction previous {};
    if (sigaction(sig, &action, &previous) != 0) continue;
    // Installed twice: keep the action from before the first time.
    const bool ours = (previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction == &on_fatal_signal;
    if (!ours) g_previous_action[sig] = previous;
  }
}

}  // namespace kestrun::log
