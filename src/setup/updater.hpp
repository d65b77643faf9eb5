// The application's own updater: asks the release endpoint for its manifest,
// fetches the package of a newer release into memory, checks its minisign
// signature (which must also name the release's version) and replaces the
// AppImage file. Every address, the first and every redirect, must be https.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// Where releases are announced and the key their packages are signed with.
struct UpdaterConfig {
  std::string endpoint;  // https address of the release manifest
  std::string pubkey;    // base64 of a minisign public-key file
  // Trust anchors for a release server on a loopback address only (127.0.0.0/8
  // or [::1]); every other host is checked against the system's store.
  std::string loopback_ca_file;

  // The build settings KESTRUN_UPDATER_ENDPOINT and KESTRUN_UPDATER_PUBKEY
  // (the key as the build stamp holds it); the environment may move the
  // endpoint (KESTRUN_UPDATER_ENDPOINT) and name loopback_ca_file
  // (KESTRUN_UPDATER_LOOPBACK_CA), never the key.
  static UpdaterConfig builtin();
};

// The manifest's entries this system takes, in order of preference.
inline constexpr std::string_view kPlatformKey = "linux-x86_64-appimage";
inline constexpr std::string_view kPlatformFallback = "linux-x86_64";

// Most bytes a manifest and a package may have.
inline constexpr std::size_t kManifestLimit = 1 << 20;
inline constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

// A newer release, as the check found it.
struct UpdateRecord {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;  // the manifest's "notes" when it is a string
  nlohmann::json manifest;           // the whole manifest object
  std::string platform;              // the entry chosen
  std::string url;                   // the package's address
  std::string signature;             // base64 of its minisign signature file
};

enum class UpdaterErrorKind {
  Network,          // no answer, or a status other than success
  BadManifest,      // the answer is not a release manifest
  NoPackage,        // the manifest has no entry for this system
  BadSignature,     // the signature does not verify against the key
  VersionMismatch,  // the signature names another version than the manifest
  VersionMissing,   // the signature names no version
  Other,
};

struct UpdaterError {
  UpdaterErrorKind kind = UpdaterErrorKind::Other;
  std::string text;
};

template <class T>
using UpdaterResult = Result<T, UpdaterError>;

// Called for every piece of the package as it arrives: its length and the
// size the server announced, if any.
using ChunkHandler =
    std::function<void(std::size_t length, std::optional<std::uint64_t> content_length)>;

class Updater {
 public:
  Updater(UpdaterConfig config, std::string current_version);

  // The release the manifest announces when it is newer than the current
  // version; nothing when it is not.
  UpdaterResult<std::optional<UpdateRecord>> check() const;
  // The whole package, its signature verified.
  UpdaterResult<std::string> download(const UpdateRecord& record,
                                      const ChunkHandler& on_chunk) const;
  // The package's signature against the configured key, and the version it
  // names against the record's.
  UpdaterResult<void> verify(const UpdateRecord& record, std::string_view package) const;
  // Verifies again, then puts the package in place of `appimage` through a
  // new file beside it (0755, flushed to disk) and a rename.
  UpdaterResult<void> install(const UpdateRecord& record, std::string_view package,
                              const fs::path& appimage) const;

 private:
  UpdaterConfig config_;
  std::string current_version_;
};

}  // namespace kestrun::setup
