/*
 * Decides how this installation can update itself and keeps the updater's state for the interface.
 * decide_install_mode works on the values that install_inputs_from_env gathers, and the Updates
 * constructor turns the resulting mode into the first state. That state is guarded by the mutex in
 * Updates: snapshot and set_error copy it under the lock, and the event is sent from the copy. The
 * other functions give the modes, phases, errors and settings their text or JSON form.
 */
#include "src/setup/update.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/build_stamp.hpp"
#include "core/files/dirs.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::setup {

// The match is exact and in lower case. An empty text and an unknown word stay apart as None and
// Other, though decide_install_mode gives both the same reason.
PackageType package_type_from_text(std::string_view text) {
  if (text.empty()) return PackageType::None;
  if (text == "appimage") return PackageType::AppImage;
  if (text == "deb") return PackageType::Deb;
  if (text == "rpm") return PackageType::Rpm;
  return PackageType::Other;
}

std::string_view bundle_type_text() {
  return build_stamp::bundle_type();
}

PackageType bundle_type() {
  return package_type_from_text(bundle_type_text());
}

// An AppImage package needs a non-empty launcher path to be updatable. With an install folder it
// is Extracted and the ELF flag is not looked at; without one the launcher must be an ELF file to
// be Bundle. A deb or rpm package is refused with its own reason, and the remaining cases share
// the general one, such as an AppImage whose file is not ELF.
InstallMode decide_install_mode(const InstallInputs& in) {
  bool appimage_package =
      in.package == PackageType::AppImage && in.appimage && !in.appimage->empty();
  if (!in.install && appimage_package && in.elf) return Bundle{};
  if (in.install && appimage_package) return Extracted{*in.install, *in.appimage};
  bool system = in.package == PackageType::Deb || in.package == PackageType::Rpm;
  return Unsupported{std::string(system ? kReasonSystemPackage : kReasonNoSelfUpdate)};
}

bool has_elf_magic(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  char magic[4];
  // A file that cannot be opened or has fewer than four bytes fails this read, so the magic is
  // compared only when filled.
  if (!f.read(magic, 4)) return false;
  return magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

InstallInputs install_inputs_from_env() {
  InstallInputs in;
  // A value that is not valid UTF-8 counts as unset. An empty install folder is dropped here,
  // while an empty APPIMAGE is stored and turned down later by decide_install_mode.
  if (const char* v = std::getenv("KESTRUN_INSTALL_DIR"); v && *v && utf8_valid(v)) in.install = v;
  if (const char* v = std::getenv("APPIMAGE"); v && utf8_valid(v)) in.appimage = v;
  in.package = bundle_type();
  // The first operand guards the dereference and spares the file access when there is no path.
  in.elf = in.appimage && has_elf_magic(*in.appimage);
  return in;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned matters: where char is signed, the bytes of a non-ASCII letter would
  // be negative, fall below 0x20 and be escaped. As it is they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const InstallMode& mode) {
  if (std::holds_alternative<Bundle>(mode)) return "Bundle";
  if (auto* e = std::get_if<Extracted>(&mode))
    return "Extracted { dir: " + setup::debug_quoted(e->dir) +
           ", launcher: " + setup::debug_quoted(e->launcher) + " }";
  // Whatever was not matched above is taken to be Unsupported; std::get throws for another
  // alternative, so a new mode needs its own branch before this line.
  return "Unsupported(" + setup::debug_quoted(std::get<Unsupported>(mode).reason) + ")";
}

std::string_view phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Checking:
      return "checking";
    case UpdatePhase::Available:
      return "available";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Error:
      return "error";
  }
  // Reached only for a value outside the listed phases. Without a default case a compiler can
  // still warn about a phase that was forgotten.
  return "idle";
}

nlohmann::ordered_json UpdateState::to_json() const {
  nlohmann::ordered_json j;
  j["phase"] = phase_word(phase);
  j["current"] = current;
  j["installable"] = installable;
  // An optional without a value leaves its key out of the object instead of writing null.
  auto put = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  put("reason", reason);
  put("version", version);
  put("notes", notes);
  put("date", date);
  put("downloaded", downloaded);
  put("total", total);
  put("error", error);
  put("checkedAt", checked_at);
  return j;
}

Updates::Updates(InstallMode m, std::string current_version, UpdateServices s)
    : mode(std::move(m)), services(std::move(s)) {
  state.current = std::move(current_version);
  // Must read the member, not the parameter m, which has already been moved from.
  state.installable = installable(mode);
  if (auto* u = std::get_if<Unsupported>(&mode)) state.reason = u->reason;
}

UpdateState snapshot(Updates& updates) {
  std::lock_guard lock(updates.mu);
  return updates.state;
}

void emit_update_state(kestrun::shell::EventSink& events, const UpdateState& state) {
  events.emit("update:state",
              state.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The progress numbers are cleared with the change of phase, while the version, notes and other
// fields stay. The message is logged first because it is then moved into the state.
UpdateState set_error(Updates& updates, kestrun::shell::EventSink& events, std::string message) {
  KLOG_AT(log::Level::warn, "kestrun_lib::update", "update.error " + message);
  UpdateState copy;
  {
    std::lock_guard lock(updates.mu);
    updates.state.phase = UpdatePhase::Error;
    updates.state.error = std::move(message);
    updates.state.downloaded.reset();
    updates.state.total.reset();
    copy = updates.state;
  }
  // Sent after the lock is released, so a sink that asks for a snapshot while handling the event
  // does not wait on this thread.
  emit_update_state(events, copy);
  return copy;
}

// Only the Other kind shows the error's own text; the rest get a fixed message. All signature and
// version failures share one.
std::string update_error_message(const UpdaterError& error) {
  switch (error.kind) {
    case UpdaterErrorKind::Network:
    case UpdaterErrorKind::BadManifest:
      return "Não foi possível falar com o servidor de atualizações. Confira a internet e tente "
             "de novo.";
    case UpdaterErrorKind::NoPackage:
      return "Ainda não há pacote desta versão para este sistema.";
    case UpdaterErrorKind::BadSignature:
    case UpdaterErrorKind::VersionMismatch:
    case UpdaterErrorKind::VersionMissing:
      return "A assinatura do pacote baixado não confere. Nada foi instalado.";
    case UpdaterErrorKind::Other:
      break;
  }
  return "Não foi possível atualizar: " + error.text;
}

Result<fs::path> update_download_dir() {
  fs::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative or empty XDG_CACHE_HOME is ignored, as the XDG rules ask, and ~/.cache is used. The
  // path is only computed here, not created.
  if (xdg && fs::path(xdg).is_absolute()) {
    cache = xdg;
  } else {
    fs::path home = home_dir();
    if (home.empty()) return fail(std::string("unknown path: no home folder for the cache"));
    cache = home / ".cache";
  }
  return cache / kAppIdentifier / "atualizacao";
}

nlohmann::json updater_settings() {
  UpdaterConfig config = UpdaterConfig::builtin();
  // Each inner pair begins with a string, so nlohmann::json builds an object from the list. The
  // explicit array call keeps "endpoints" a list although it has one entry.
  return {{"endpoints", nlohmann::json::array({config.endpoint})},
          {"pubkey", config.pubkey},
          {"requireSignedVersion", true},
          {"windows", {{"installMode", "passive"}}}};
}

}  // namespace kestrun::setup
