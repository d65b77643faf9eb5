// Putting a verified package in place, by how this installation updates
// itself: the AppImage file replaced (Bundle), or the new version unpacked
// and staged beside the running one for the launcher (Extracted).
#pragma once

#include <string_view>

#include "src/core/result.hpp"
#include "src/setup/update.hpp"
#include "src/setup/updater.hpp"

namespace kestrun::setup {

// Names inside the installation folder of an extracted copy.
inline constexpr std::string_view kNewAppImage = "Kestrun.AppImage.novo";
inline constexpr std::string_view kAppImage = "Kestrun.AppImage";
inline constexpr std::string_view kStagedApp = "app.novo";
inline constexpr std::string_view kExtractPrefix = ".extraindo-";
inline constexpr std::string_view kVersionFile = ".kestrun-versao";

// The package's signature was verified by the download. Error: the user's
// message. Never called for an Unsupported installation.
Result<void> prepare_update(const Updater& updater, const UpdateRecord& record,
                            std::string_view package, const InstallMode& mode);

}  // namespace kestrun::setup
