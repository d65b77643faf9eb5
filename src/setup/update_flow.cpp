/*
 * Drives an update as a small state machine held in `Updates`. A check goes through Checking to
 * Available or Idle, a download takes Available through Downloading to Ready, and a failure ends
 * in Error, from which a new check can start. Each step changes the state under `mu`, copies it,
 * and emits the copy after the lock is released; network and disk work run without the lock. The
 * phase set under the lock is therefore what keeps a second check or download out. Restarting
 * depends on the separate `ready` flag, which a finished download sets.
 */
#include "src/setup/update_flow.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "core/files/paths.hpp"
#include "core/log/log.hpp"
#include "core/process/child.hpp"
#include "core/process/child_env.hpp"
#include "core/system/os_error.hpp"
#include "core/text/unicode_text.hpp"
#include "src/setup/update_apply.hpp"
#include "src/setup/updater.hpp"

namespace kestrun::setup {

namespace {

constexpr auto kProgressSpacing = std::chrono::milliseconds(200);
constexpr const char* kTarget = "kestrun_lib::update";

void log_info(std::string text) {
  KLOG_AT(log::Level::info, kTarget, text);
}

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number when cast to unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::optional<std::string> notes_of(const UpdateRecord& record) {
  // Notes made only of white space count as absent; other notes are returned untrimmed.
  if (!record.notes || trim_unicode_space(*record.notes).empty()) return std::nullopt;
  return record.notes;
}

std::optional<std::string> date_of(const UpdateRecord& record) {
  // Taken from the whole manifest kept in the record. The text is passed on without checking that
  // it is a date, and a value that is not a string is dropped.
  auto it = record.manifest.find("pub_date");
  if (it == record.manifest.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Ready counts as busy because a new check would overwrite the phase and `pending` while a package
// already waits for the restart.
bool busy(UpdatePhase phase) {
  return phase == UpdatePhase::Checking || phase == UpdatePhase::Downloading ||
         phase == UpdatePhase::Ready;
}

}  // namespace

UpdateState update_state(Updates& updates) {
  return snapshot(updates);
}

UpdateState update_check(Updates& updates, kestrun::shell::EventSink& events) {
  UpdateState started;
  {
    // One look and one change under the same lock, so two checks never run
    // at once.
    std::lock_guard lock(updates.mu);
    // The returned copy is made before the lock is released.
    if (busy(updates.state.phase)) return updates.state;
    updates.state.phase = UpdatePhase::Checking;
    updates.state.error.reset();
    started = updates.state;
  }
  emit_update_state(events, started);

  // Uses the version in the local copy, so the shared state is not read outside the lock.
  Updater updater(updates.services.updater, started.current);
  auto found = updater.check();
  if (!found) return set_error(updates, events, update_error_message(found.error()));

  UpdateState after;
  // Two levels: the outer result failed if the check itself did, and an empty inner value means
  // that no newer release exists.
  if (!*found) {
    log_info("update.none");
    std::lock_guard lock(updates.mu);
    updates.pending.reset();
    updates.state.phase = UpdatePhase::Idle;
    updates.state.version.reset();
    updates.state.notes.reset();
    updates.state.date.reset();
    updates.state.checked_at = now_ms();
    after = updates.state;
  } else {
    UpdateRecord& record = **found;
    log_info("update.available " + record.current_version + " -> " + record.version);
    // Notes, date and version are copied out before the record is moved into `pending`, since they
    // cannot be relied on after the move.
    auto notes = notes_of(record);
    auto date = date_of(record);
    std::string version = record.version;
    std::lock_guard lock(updates.mu);
    updates.pending = std::move(record);
    updates.state.phase = UpdatePhase::Available;
    updates.state.version = std::move(version);
    updates.state.notes = std::move(notes);
    updates.state.date = std::move(date);
    updates.state.checked_at = now_ms();
    after = updates.state;
  }
  emit_update_state(events, after);
  return after;
}

UpdateState update_download(Updates& updates, kestrun::shell::EventSink& events) {
  UpdateRecord record;
  UpdateState started;
  {
    std::lock_guard lock(updates.mu);
    // A copy that is not installable can still reach Available, so the check's phase alone does
    // not allow a download.
    if (updates.state.phase != UpdatePhase::Available || !updates.state.installable ||
        !updates.pending) {
      return updates.state;
    }
    // Copied so that the long work below can read the release without holding the lock.
    record = *updates.pending;
    updates.state.phase = UpdatePhase::Downloading;
    updates.state.downloaded = 0;
    updates.state.total.reset();
    started = updates.state;
  }
  emit_update_state(events, started);

  const auto& clock = updates.services.clock;
  std::uint64_t received = 0;
  auto mark = clock();
  // Runs inside updater.download on this same thread, so `received` and `mark` need no lock; only
  // the shared state does.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
    received += length;
    auto now = clock();
    // With the mark at 0 ms, pieces at 50, 210, 300 and 420 ms give events at 210 and 420: the one
    // at 300 comes only 90 ms after the last event. Skipped pieces still count in `received`, so
    // the next event carries the full sum.
    if (now < mark || now - mark < kProgressSpacing) return;
    mark = now;
    UpdateState progress;
    {
      std::lock_guard lock(updates.mu);
      updates.state.downloaded = received;
      updates.state.total = announced;
      progress = updates.state;
    }
    emit_update_state(events, progress);
  };

  // A copy that cannot put a file beside itself cannot be replaced: found
  // out before the package is fetched, told in words the user can act on;
  // the log keeps the system's error.
  if (auto folder = replacement_folder(updates.mode)) {
    if (auto probe = probe_folder(*folder); !probe) {
      KLOG_AT(log::Level::warn, kTarget,
              "update.unwritable " + path_text(*folder) + ": " + os_error_text(probe.error()));
      return set_error(updates, events, std::string(unwritable_folder_message(probe.error())));
    }
  }

  Updater updater(updates.services.updater, started.current);
  auto package = updater.download(record, on_chunk);
  if (!package) return set_error(updates, events, update_error_message(package.error()));
  log_info("update.downloaded " + record.version + " bytes=" + std::to_string(package->size()));

  if (auto dir = update_download_dir(); !dir) return set_error(updates, events, dir.error());

  // This command already runs on the blocking pool, so the preparation runs
  // here; what would end the job abnormally ends the download instead.
  Result<void> prepared;
  // An exception that escaped here would leave the phase at Downloading, and busy() would then
  // turn away every later check.
  try {
    prepared = prepare_update(updater, record, *package, updates.mode);
  } catch (const std::exception& e) {
    prepared = fail(std::string(e.what()));
  }
  if (!prepared) return set_error(updates, events, prepared.error());

  {
    // Set before the Ready event goes out, so a window that answers the event with a restart finds
    // the flag already true.
    std::lock_guard lock(updates.mu);
    updates.ready = true;
  }
  log_info("update.ready " + record.version);
  UpdateState ready;
  {
    std::lock_guard lock(updates.mu);
    updates.state.phase = UpdatePhase::Ready;
    updates.state.downloaded.reset();
    updates.state.total.reset();
    ready = updates.state;
  }
  emit_update_state(events, ready);
  return ready;
}

CmdResult<void> update_restart(Updates& updates) {
  {
    std::lock_guard lock(updates.mu);
    // Test and clear happen under one lock, so of two simultaneous calls only one goes on.
    if (!updates.ready) return fail(CommandError("Nenhuma atualização pronta para aplicar."));
    updates.ready = false;
  }
  log_info("update.restart");
  const auto& app = updates.services.app;
  if (const auto* extracted = std::get_if<Extracted>(&updates.mode)) {
    ChildCommand launcher;
    launcher.program = extracted->launcher;
    apply_child_env(launcher);
    launcher.set_env("KESTRUN_UPDATE_WAIT_PID", std::to_string(::getpid()));
    launcher.stdin_mode = launcher.stdout_mode = launcher.stderr_mode = ChildStdio::Null;
    // In a group of its own, the launcher does not receive signals sent to this process's group,
    // such as Ctrl+C in a terminal.
    launcher.new_process_group = true;
    // Not waited for: it outlives this process.
    auto child = spawn_child(launcher);
    if (!child) return fail(CommandError("Não foi possível reabrir o app: " + child.error()));
    // Reached only once the launcher has started; if that fails, the application keeps running and
    // the user gets the error.
    if (app) app->exit(0);
    return Ok{};
  }
  // The download has already replaced the file at APPIMAGE, so starting it again opens the new
  // version.
  if (app) app->restart();
  return Ok{};
}

}  // namespace kestrun::setup
