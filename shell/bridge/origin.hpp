// Which pages may call our commands, and which origin the local-file scheme
// lets read its answers. GTK-free, so the rule is tested as a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::shell {

inline constexpr std::string_view kAppScheme = "kestrun";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "kestrun://localhost";
inline constexpr std::string_view kAssetScheme = "asset";

// "scheme://host[:port]" of a URL, scheme and host in lower case. Empty when
// the URL has no host (data:, file:, about:blank), carries a user name or
// password, or is no URL at all: such a page has no origin we could trust.
std::string origin_of(std::string_view url);

// Whether a page at `origin` may call commands: the embedded interface, or
// the development server when one is set (`dev_origin` empty: none). Exact
// comparison of the serialised origins; an empty origin never may.
bool origin_allowed(std::string_view origin, std::string_view dev_origin);

// The Access-Control-Allow-Origin value of a local-file answer: the origin
// that asked when it may call commands, else the embedded interface's
// (`request_origin` absent: the request carried no Origin header).
std::string asset_allow_origin(std::optional<std::string_view> request_origin,
                               std::string_view dev_origin);

}  // namespace kestrun::shell
