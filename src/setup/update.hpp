// How this installation can update itself, the update flow's managed state
// with its JSON form and event, and the updater's settings. Start-up decides
// the mode and registers the state; update_flow drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/setup/updater.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// The package type recorded in the executable: by the build
// (KESTRUN_BUNDLE_TYPE), or by the packaging step over it (the build stamp,
// core/build_stamp.hpp): "", "appimage", "deb", "rpm" or anything else.
enum class PackageType { None, AppImage, Deb, Rpm, Other };
PackageType package_type_from_text(std::string_view text);
// The one reader of the build setting.
PackageType bundle_type();
// The setting's text as recorded ("" when none), for the app plugin.
std::string_view bundle_type_text();

inline constexpr std::string_view kReasonSystemPackage =
    "Esta instalação veio de um pacote do sistema: baixe o pacote novo no site.";
inline constexpr std::string_view kReasonNoSelfUpdate =
    "Esta cópia não tem como se atualizar sozinha: baixe a versão nova no site.";

struct Bundle {
  bool operator==(const Bundle&) const = default;
};
struct Extracted {
  std::string dir;       // KESTRUN_INSTALL_DIR
  std::string launcher;  // APPIMAGE
  bool operator==(const Extracted&) const = default;
};
struct Unsupported {
  std::string reason;
  bool operator==(const Unsupported&) const = default;
};
using InstallMode = std::variant<Bundle, Extracted, Unsupported>;

struct InstallInputs {
  std::optional<std::string> install;   // KESTRUN_INSTALL_DIR, valid UTF-8 and not empty
  std::optional<std::string> appimage;  // APPIMAGE, valid UTF-8 (may be empty)
  PackageType package = PackageType::None;
  bool elf = false;  // the APPIMAGE file begins with the ELF signature
};

InstallMode decide_install_mode(const InstallInputs& in);
// Whether the file begins with 0x7F 'E' 'L' 'F'; false when it cannot be read.
bool has_elf_magic(const fs::path& path);
// The inputs from the environment and the build setting.
InstallInputs install_inputs_from_env();

// "Bundle", "Extracted { dir: \"…\", launcher: \"…\" }", "Unsupported(\"…\")".
std::string describe(const InstallMode& mode);
// A text between double quotes, with quote, backslash and control characters
// escaped.
std::string debug_quoted(std::string_view text);

inline bool installable(const InstallMode& mode) {
  return !std::holds_alternative<Unsupported>(mode);
}

// Where the update flow stands; written as the lowercase word.
enum class UpdatePhase : unsigned char { Idle, Checking, Available, Downloading, Ready, Error };
std::string_view phase_word(UpdatePhase phase);

// The public part of the flow: what the update commands return and
// "update:state" carries.
struct UpdateState {
  UpdatePhase phase = UpdatePhase::Idle;
  std::string current;
  bool installable = false;
  std::optional<std::string> reason;
  std::optional<std::string> version, notes, date;
  std::optional<std::uint64_t> downloaded, total;
  std::optional<std::string> error;
  std::optional<std::uint64_t> checked_at;

  // "phase", "current", "installable", then each optional member present:
  // "reason", "version", "notes", "date", "downloaded", "total", "error",
  // "checkedAt".
  nlohmann::ordered_json to_json() const;
};

// Restarting and ending the application, as the update flow needs them.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Ends the application and starts its AppImage again.
  virtual void restart() = 0;
  // Ends the application with this exit code.
  virtual void exit(int code) = 0;
};

// What the flow reaches outside itself; tests replace each part.
struct UpdateServices {
  UpdaterConfig updater = UpdaterConfig::builtin();
  // The monotonic clock that spaces progress events.
  std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
  std::shared_ptr<AppControl> app;  // none: restart and exit do nothing
};

// The update flow's managed state: `mode` and `services` never change; the
// rest is guarded by `mu`, held only for a copy or an update.
struct Updates {
  Updates(InstallMode mode, std::string current_version, UpdateServices services = {});

  const InstallMode mode;
  const UpdateServices services;
  std::mutex mu;
  UpdateState state;
  std::optional<UpdateRecord> pending;  // the release of the last check that found one
  bool ready = false;                   // a downloaded package was put in place
};

// A copy of the state, taken under the lock.
UpdateState snapshot(Updates& updates);
// "update:state" with this state to every window.
void emit_update_state(kestrun::shell::EventSink& events, const UpdateState& state);
// Logs "update.error {message}", enters phase "error" with the message
// (progress cleared, the rest kept) and emits the new state, which it returns.
UpdateState set_error(Updates& updates, kestrun::shell::EventSink& events, std::string message);
// The user's message for an updater error.
std::string update_error_message(const UpdaterError& error);

// <XDG cache>/dev.kestrun.desktop/atualizacao, not created. The cache folder
// is XDG_CACHE_HOME when absolute, else <home>/.cache.
Result<fs::path> update_download_dir();

// The updater plugin's settings: {endpoints, pubkey, requireSignedVersion,
// windows}, from the build settings KESTRUN_UPDATER_ENDPOINT and
// KESTRUN_UPDATER_PUBKEY.
nlohmann::json updater_settings();

}  // namespace kestrun::setup
