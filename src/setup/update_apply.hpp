// Putting a verified package in place, by how this installation updates
// itself: the AppImage file replaced (Bundle), or the new version unpacked
// and staged beside the running one for the launcher (Extracted).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "src/setup/update.hpp"
#include "src/setup/updater.hpp"

namespace kestrun::setup {

// Names inside the installation folder of an extracted copy.
inline constexpr std::string_view kNewAppImage = "Kestrun.AppImage.novo";
inline constexpr std::string_view kAppImage = "Kestrun.AppImage";
inline constexpr std::string_view kStagedApp = "app.novo";
inline constexpr std::string_view kExtractPrefix = ".extraindo-";
inline constexpr std::string_view kVersionFile = ".kestrun-versao";

// Why a copy whose folder cannot take the new file does not update itself.
inline constexpr std::string_view kReadOnlyFolder =
    "Esta cópia não tem como se atualizar sozinha: a pasta onde ela está é somente leitura. "
    "Mova o arquivo para uma pasta sua ou baixe a versão nova no site.";
inline constexpr std::string_view kUnwritableFolder =
    "Esta cópia não tem como se atualizar sozinha: não foi possível gravar na pasta onde ela "
    "está. Mova o arquivo para uma pasta sua ou baixe a versão nova no site.";

// The folder the preparation writes the new version in: the AppImage's own
// (Bundle, from APPIMAGE) or the installation folder (Extracted); none for
// an Unsupported copy or an unset APPIMAGE.
std::optional<fs::path> replacement_folder(const InstallMode& mode);

// Whether a new file can be put in place in `folder`, tested as the
// replacement will do it: a file of our own created there and removed.
// Error: the system's error number.
Result<void, int> probe_folder(const fs::path& folder);

// The user's message for a folder the probe refused with `error`.
std::string_view unwritable_folder_message(int error);

// The package's signature was verified by the download. Error: the user's
// message. Never called for an Unsupported installation.
Result<void> prepare_update(const Updater& updater, const UpdateRecord& record,
                            std::string_view package, const InstallMode& mode);

}  // namespace kestrun::setup
