// The two settings files of remote control, in the "remote" folder of the
// application's home directory: mode.json (how phones reach the computer) and
// relay.json (the user's own relay server, present only while configured).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"
#include "core/result.hpp"
#include "peer/formats/relay_setting.hpp"

namespace kestrun::formats {

using kestrun::Result;
namespace fs = std::filesystem;

enum class Mode { Auto, Lan };
std::string_view mode_text(Mode mode);  // "auto" / "lan"
std::optional<Mode> parse_mode(std::string_view text);

struct ModeFile {
  Mode mode = Mode::Auto;
  std::uint16_t lan_port = 0;  // 0: the system chooses
  bool operator==(const ModeFile&) const = default;
};

struct RelayInfo {
  std::string url;    // normalized https URL
  std::string token;  // 64 hex digits
  bool operator==(const RelayInfo&) const = default;
};

// The remote folder: <config_dir>/remote.
inline fs::path remote_dir(const fs::path& config_dir) {
  return config_dir / "remote";
}
inline fs::path mode_path(const fs::path& remote_dir) {
  return remote_dir / "mode.json";
}
inline fs::path relay_path(const fs::path& remote_dir) {
  return remote_dir / "relay.json";
}

// File texts: two-space indentation, no final line end.
std::string serialize_mode_file(const ModeFile& file);
std::string serialize_relay_info(const RelayInfo& info);
// Strict parses (repeated, missing or mistyped keys fail with the parser's text).
Result<ModeFile> parse_mode_file(std::string_view text);
Result<RelayInfo> parse_relay_file(std::string_view text);

// The default on any problem; a malformed file also logs the warning
// "remote: {path}: {why}; using the default mode" (target kestrun::remote).
ModeFile read_mode_file(const fs::path& path);
// Errors: "{path}: {system description}".
Result<void> write_mode_file(const fs::path& path, std::uint16_t lan_port, Mode mode);

// nullopt when the file does not exist; errors: "{path}: {io error}",
// "{path}: arquivo ilegível", "{path}: {check text}".
Result<std::optional<RelayInfo>> read_relay_info(const fs::path& path);
// Writes the file, or removes it when `info` is empty (a missing file is fine).
Result<void> save_relay_info(const fs::path& path, const std::optional<RelayInfo>& info);

// Trims both; the url must parse as a URL with the scheme https and comes back
// serialized; the token must be 64 hex digits (case kept).
Result<RelayInfo> validate_relay_settings(std::string_view url, std::string_view token);

// The endpoint's relay setting for the user's own relay server: the URL as
// the endpoint reads it and the token. Error: "endereço de servidor inválido: {url}".
Result<RelaySetting::Server> parse_relay_url(const RelayInfo& info);

// {"token", "url"}: the RelayInfo as the library sends it to phones.
nlohmann::json relay_info_json(const RelayInfo& info);

// {url (or null), configured}, in this order; the token is never part of it.
nlohmann::ordered_json serialize_relay_reply(const std::optional<RelayInfo>& info);
// {mode, ownServer, tunnel}, in this order; `tunnel` keeps its own order.
nlohmann::ordered_json serialize_mode_reply(Mode mode, bool own_server,
                                            nlohmann::ordered_json tunnel);

// Bodies of the two reading commands, given the remote folder
// (<config_dir>/remote). `tunnel_state` is called after both files were read
// and returns the current tunnel state object, copied under its lock.
kestrun::CmdResult<nlohmann::ordered_json> remote_relay_get(const fs::path& remote_dir);
kestrun::CmdResult<nlohmann::ordered_json> remote_mode_get(
    const fs::path& remote_dir, const std::function<nlohmann::ordered_json()>& tunnel_state);

}  // namespace kestrun::formats
