// Pinned https downloads: a file is only ever put in place (or handed over)
// when its size and SHA-256 equal the pins its caller fixed. Redirects are
// followed by our own code, so every address on the way passes the host check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/result.hpp"

namespace kestrun::setup {

namespace fs = std::filesystem;

// ---- Settings -----------------------------------------------------------

// The release of the quick tunnel's program that the application runs.
struct TunnelProgramPin {
  std::string release_base;  // the project's release-download location
  std::string version;
  std::string asset;  // file name of the release asset
  std::uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits
  std::string label;   // the file's name in the downloader's messages

  // release_base "/" version "/" asset.
  std::string url() const;
};

// Which hosts may serve downloads, the tunnel program's pins, and how the
// client reaches the network. The compiled-in values are the product's; tests
// replace them with ScopedDownloadSettings.
struct DownloadSettings {
  // The code-hosting site and its two release-file hosts.
  std::vector<std::string> release_asset_hosts;
  // The model-hosting site and its short content-delivery domain.
  std::string model_host;
  std::string model_cdn_domain;
  TunnelProgramPin tunnel;

  // Trust anchors for TLS; empty means the system's store.
  std::string ca_file;
  // "host:port:address" entries that bypass name resolution (tests map
  // their names to loopback).
  std::vector<std::string> resolve;
  // Longest wait for data when a body is streamed to a file.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
  // Whole-call limit when a body is read into memory.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};

  static DownloadSettings builtin();
};

// A copy of the settings in force.
DownloadSettings download_settings();

// Tests only: puts `settings` in force until the object goes away.
class ScopedDownloadSettings {
 public:
  explicit ScopedDownloadSettings(DownloadSettings settings);
  ~ScopedDownloadSettings();
  ScopedDownloadSettings(const ScopedDownloadSettings&) = delete;
  ScopedDownloadSettings& operator=(const ScopedDownloadSettings&) = delete;

 private:
  std::shared_ptr<const DownloadSettings> previous_;
};

// ---- Host filters and checks -------------------------------------------

// Decides whether a host (as written in the URL) may serve a download.
using HostFilter = std::function<bool(std::string_view host)>;

// One of the release hosts, ignoring ASCII case.
bool is_release_asset_host(std::string_view host);
// The model site's host, or a host of at least seven characters ending in
// "." and its content-delivery domain (after lower-casing).
bool is_model_host(std::string_view host);

// Accepts only https URLs whose host passes `filter`. The host judged is the
// one libcurl will connect to; a URL that a plain split of the authority reads
// as another host is refused as well.
Result<void> check_download_url(std::string_view url, const HostFilter& filter);

// The next URL after a redirect from `current`: an absolute https Location as
// it stands, or a path beginning with "/" on the current scheme and authority.
Result<std::string> follow_redirect(std::string_view current,
                                    const std::optional<std::string>& location);

// A regular file (links followed) of exactly `size` bytes whose SHA-256
// equals `sha256` ignoring letter case; false on any failure.
bool file_matches_pin(const fs::path& path, std::uint64_t size, std::string_view sha256);

// ---- One request -------------------------------------------------------

// The answer to one GET: status and Location are known, the body is still on
// the wire and is pulled with read(). Destroying it abandons the transfer.
class DownloadResponse {
 public:
  struct Impl;
  explicit DownloadResponse(std::unique_ptr<Impl> impl);
  DownloadResponse(DownloadResponse&&) noexcept;
  DownloadResponse& operator=(DownloadResponse&&) noexcept;
  ~DownloadResponse();

  std::uint16_t status() const;
  // Present only when the header holds visible ASCII and tabs alone.
  const std::optional<std::string>& location() const;
  // The body's size as the Content-Length header announced it, if it did.
  std::optional<std::uint64_t> content_length() const;
  // Up to `capacity` bytes of the body; 0 once it is complete. The error is
  // the client's own text.
  Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  std::unique_ptr<Impl> impl_;
};

// One GET with the User-Agent "kestrun", https only, TLS verified, no redirect
// followed and no status turned into an error. `stream_to_file` selects the
// limit: each wait for data at most read_timeout (no overall limit), else the
// whole call, body included, at most total_timeout. Failure:
// "falha no download: {error}".
// `options` adds header lines and may set a shorter whole-call limit.
struct RequestOptions {
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::chrono::milliseconds> total_timeout;
  // Trust anchors for this request in place of the settings' (empty: those).
  std::string ca_file;
};
Result<DownloadResponse> send_download_request(std::string_view url, bool stream_to_file,
                                               const RequestOptions& options = {});

// ---- Downloads -----------------------------------------------------------

// Fetches `url` (hosts passing `filter`) into `dest` through "<name>.part"
// beside it, checking size and digest while and after streaming, and renames
// it into place only when both match. A `dest` that already matches is kept
// without any request; a pin without size or digest makes none either. A
// failure never touches `dest` and leaves no part file.
Result<void> download_verified(std::string_view url, const HostFilter& filter, const fs::path& dest,
                               std::uint64_t size, std::string_view sha256, std::string_view label);

// Most bytes download_asset holds.
inline constexpr std::size_t kAssetMemoryLimit = 33554432;

// A release archive into memory: release hosts only, at most
// kAssetMemoryLimit bytes, then `size` and `sha256` checked; `name` (the
// tool's display name) begins the pin messages. A pin without size or digest
// is refused before any request.
CmdResult<std::string> download_asset(std::string_view name, std::string_view url,
                                      std::uint64_t size, std::string_view sha256);

}  // namespace kestrun::setup
