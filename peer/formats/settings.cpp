/*
 * Reads, checks and writes mode.json and relay.json, and builds the JSON replies of the two
 * reading commands from them. Reading goes from read_text through parse_object to one parser per
 * file; relay data then also passes validate_relay_settings, so a file edited by hand must meet
 * the same rules. The two files fail differently: a bad mode file falls back to the default mode,
 * while a bad relay file is an error that reaches the caller. Nothing is cached here, so a reply
 * reflects the files as they are when the command runs.
 */
#include "peer/formats/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/atomic_write.hpp"
#include "core/json/strict_json.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"
#include "core/text/unicode_space.hpp"
#include "peer/formats/web_url.hpp"

namespace kestrun::formats {

using kestrun::CmdResult;
using kestrun::CommandError;
using kestrun::fail;
using kestrun::Ok;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "kestrun_lib::remote";

// The file's whole text; nullopt with `err` set on failure.
std::optional<std::string> read_text(const fs::path& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; that is not a failure, so the
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved before the close, which may itself change errno.
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string io_text(int err) {
  return kestrun::os_error_text(err);
}

std::string dump_file(const ordered_json& j) {
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<kestrun::strict_json::Document> parse_object(std::string_view text) {
  auto doc = kestrun::strict_json::parse(text, 128);
  if (!doc) return doc;
  // Valid JSON such as an array or a number is refused here, because both file parsers go on to
  // look up keys.
  if (!doc->value.is_object()) return fail(kestrun::strict_json::invalid_type(doc->value, "a map"));
  return doc;
}

// Unicode white space at both ends of UTF-8 text.
std::string_view trim(std::string_view s) {
  // Decodes one character and sets `len` to its byte count; the bytes C2 A0 give U+00A0 with
  // length 2. Four-byte, cut-off and stray bytes give U+FFFD with length 1, which is enough here
  // because Unicode has no white space above U+FFFF.
  auto decode_at = [&](std::size_t i, std::size_t& len) -> char32_t {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return len = 1, b;
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) return len = 2, (b & 0x1F) << 6 | (s[i + 1] & 0x3F);
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size())
      return len = 3, (b & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    return len = 1, 0xFFFD;
  };
  std::size_t len = 0;
  while (!s.empty() && kestrun::is_unicode_space(decode_at(0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte: for a final E3 80 80 it
    // moves two bytes back and decodes U+3000.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The decoded character must end exactly at the end of the text; otherwise the tail is
    // malformed and stays.
    if (!kestrun::is_unicode_space(decode_at(start, len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

std::string_view mode_text(Mode mode) {
  return mode == Mode::Lan ? "lan" : "auto";
}

// Inverse of mode_text. The match is exact, so "LAN" or "auto " gives nullopt.
std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "auto") return Mode::Auto;
  if (text == "lan") return Mode::Lan;
  return std::nullopt;
}

std::string serialize_mode_file(const ModeFile& file) {
  ordered_json j = ordered_json::object();
  j["mode"] = mode_text(file.mode);
  j["lanPort"] = file.lan_port;
  return dump_file(j);
}

std::string serialize_relay_info(const RelayInfo& info) {
  ordered_json j = ordered_json::object();
  j["url"] = info.url;
  j["token"] = info.token;
  return dump_file(j);
}

Result<ModeFile> parse_mode_file(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return fail(doc.error());
  kestrun::strict_json::Fields f(doc->value, doc->repeated);
  if (auto r = f.check_once({"mode", "lanPort"}); !r) return fail(r.error());
  auto mode = f.str("mode");
  if (!mode) return fail(mode.error());
  auto parsed = parse_mode(*mode);
  if (!parsed) return fail("unknown variant `" + *mode + "`, expected `auto` or `lan`");
  ModeFile file{*parsed, 0};
  // The port may be left out and then stays 0. When present it must be an unsigned integer up to
  // 65535: -1, 80.0, null and 65536 are refused, and the range check comes before the narrowing
  // cast, which would turn 65536 into 0.
  if (const json* port = f.find("lanPort")) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
      return fail(kestrun::strict_json::invalid_type(*port, "u16"));
    file.lan_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  return file;
}

Result<RelayInfo> parse_relay_file(std::string_view text) {
  auto doc = parse_object(text);
  if (!doc) return fail(doc.error());
  kestrun::strict_json::Fields f(doc->value, doc->repeated);
  if (auto r = f.check_once({"url", "token"}); !r) return fail(r.error());
  auto url = f.str("url");
  if (!url) return fail(url.error());
  auto token = f.str("token");
  if (!token) return fail(token.error());
  return RelayInfo{std::move(*url), std::move(*token)};
}

ModeFile read_mode_file(const fs::path& path) {
  int err = 0;
  auto text = read_text(path, err);
  // A missing or unreadable file gives the default without a log line; only text that fails to
  // parse is logged.
  if (!text) return {};
  auto file = parse_mode_file(*text);
  if (!file) {
    KLOG_AT(log::Level::warn, kLogTarget,
            "remote: " + path.string() + ": " + file.error() + "; using the default mode");
    return {};
  }
  return *file;
}

// Replaces the whole file, so a caller that changes only the mode must pass the current port as
// well, or it is lost.
Result<void> write_mode_file(const fs::path& path, std::uint16_t lan_port, Mode mode) {
  auto r = kestrun::write_private_file(path, serialize_mode_file(ModeFile{mode, lan_port}));
  if (!r) return fail(path.string() + ": " + r.error());
  return Ok{};
}

Result<RelayInfo> validate_relay_settings(std::string_view url, std::string_view token) {
  // The result carries the parser's serialized URL, not the typed text, and the scheme is compared
  // on the parsed form.
  auto parsed = parse_web_url(trim(url));
  if (!parsed) return fail("o endereço do servidor não é válido");
  if (parsed->scheme != "https") return fail("o endereço do servidor precisa começar com https://");
  std::string_view t = trim(token);
  // The length is tested on the trimmed token, so surrounding spaces do not count but an inner one
  // fails the digit test below.
  bool hex = t.size() == 64;
  for (char c : t)
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!hex) return fail("o token tem 64 caracteres, de 0 a 9 e de a a f");
  return RelayInfo{std::move(parsed->href), std::string(t)};
}

Result<std::optional<RelayInfo>> read_relay_info(const fs::path& path) {
  int err = 0;
  auto text = read_text(path, err);
  if (!text) {
    // Only a file that does not exist means "not configured". Other failures, such as denied
    // access, are reported so that they are not mistaken for an absent server.
    if (err == ENOENT) return std::optional<RelayInfo>{};
    return fail(path.string() + ": " + io_text(err));
  }
  auto raw = parse_relay_file(*text);
  if (!raw) return fail(path.string() + ": arquivo ilegível");
  auto checked = validate_relay_settings(raw->url, raw->token);
  if (!checked) return fail(path.string() + ": " + checked.error());
  return std::optional<RelayInfo>{std::move(*checked)};
}

// Writes the values as given. They should come from validate_relay_settings, since read_relay_info
// refuses a file that breaks its rules.
Result<void> save_relay_info(const fs::path& path, const std::optional<RelayInfo>& info) {
  if (info) {
    auto r = kestrun::write_private_file(path, serialize_relay_info(*info));
    if (!r) return fail(path.string() + ": " + r.error());
    return Ok{};
  }
  std::error_code ec;
  fs::remove(path, ec);  // false without error when the file is missing
  if (ec) return fail(path.string() + ": " + kestrun::os_error_text(ec));
  return Ok{};
}

json relay_info_json(const RelayInfo& info) {
  return json{{"url", info.url}, {"token", info.token}};
}

ordered_json serialize_relay_reply(const std::optional<RelayInfo>& info) {
  ordered_json j = ordered_json::object();
  // Both branches are spelled as ordered_json because the conditional operator needs a common type
  // for the string and the null.
  j["url"] = info ? ordered_json(info->url) : ordered_json(nullptr);
  j["configured"] = info.has_value();
  return j;
}

ordered_json serialize_mode_reply(Mode mode, bool own_server, ordered_json tunnel) {
  ordered_json j = ordered_json::object();
  j["mode"] = mode_text(mode);
  j["ownServer"] = own_server;
  j["tunnel"] = std::move(tunnel);
  return j;
}

CmdResult<ordered_json> remote_relay_get(const fs::path& remote_dir) {
  auto info = read_relay_info(relay_path(remote_dir));
  if (!info) return fail(CommandError(info.error()));
  return serialize_relay_reply(*info);
}

CmdResult<ordered_json> remote_mode_get(const fs::path& remote_dir,
                                        const std::function<ordered_json()>& tunnel_state) {
  ModeFile mode = read_mode_file(mode_path(remote_dir));
  auto info = read_relay_info(relay_path(remote_dir));
  // A broken relay file fails the whole command, and `tunnel_state` is then not called; a broken
  // mode file only yields the default mode. An empty `tunnel_state` gives a null "tunnel".
  if (!info) return fail(CommandError(info.error()));
  return serialize_mode_reply(mode.mode, info->has_value(),
                              tunnel_state ? tunnel_state() : ordered_json());
}

// Checks only that the URL parses to a non-empty text; the https rule and the token format are
// left to validate_relay_settings.
Result<RelaySetting::Server> parse_relay_url(const RelayInfo& info) {
  auto parsed = parse_web_url(info.url);
  if (!parsed || parsed->href.empty()) return fail("endereço de servidor inválido: " + info.url);
  return RelaySetting::Server{parsed->href, info.token};
}

}  // namespace kestrun::formats
