// How this installation can update itself, the update flow's managed state
// and the updater's build settings. The check, download and restart join this
// module later; start-up decides the mode and registers the state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "src/core/result.hpp"

namespace kestrun_lib::update {

namespace fs = std::filesystem;

// The package type recorded in the executable at build time
// (KESTRUN_BUNDLE_TYPE: "", "appimage", "deb", "rpm" or anything else).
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
std::string quoted(std::string_view text);

inline bool installable(const InstallMode& mode) {
  return !std::holds_alternative<Unsupported>(mode);
}

// The flow's phases join with the update commands.
enum class Phase { Idle };

struct UpdateState {
  Phase phase = Phase::Idle;
  std::string current;
  bool installable = false;
  std::optional<std::string> reason;
  std::optional<std::string> version, notes, date, error;
  std::optional<std::uint64_t> downloaded, total;
  std::optional<std::int64_t> checked_at;
};

// The update flow's managed state: the mode never changes; the rest is
// guarded by `mu`.
struct Updates {
  Updates(InstallMode mode, std::string current_version);

  const InstallMode mode;
  std::mutex mu;
  UpdateState state;
  std::optional<nlohmann::json> found;      // the update of the last check
  std::optional<fs::path> downloaded_file;  // the downloaded package
};

// <XDG cache>/dev.kestrun.desktop/atualizacao, not created. The cache folder
// is XDG_CACHE_HOME when absolute, else <home>/.cache.
Result<fs::path> update_download_dir();

// The updater plugin's settings: {endpoints, pubkey, requireSignedVersion,
// windows}, from the build settings KESTRUN_UPDATER_ENDPOINT and
// KESTRUN_UPDATER_PUBKEY.
nlohmann::json updater_settings();

}  // namespace kestrun_lib::update
