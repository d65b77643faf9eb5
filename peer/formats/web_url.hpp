// A URL parser for web addresses that follows the WHATWG URL Standard for the
// special schemes (http, https, ws, wss, ftp): what a browser would make of a
// relay address typed by the user, in its serialized form.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrun::formats {

struct WebUrl {
  std::string scheme;  // lower case, without ':'
  // Full serialization for the special schemes handled here; empty for other
  // schemes, which parse but are not normalized.
  std::string href;
};

// Fails (with a short English reason) where the standard's parser fails.
kestrun::Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace kestrun::formats
