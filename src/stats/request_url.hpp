// The request address of a statistics path: "http://localhost" + path parsed by
// the WHATWG URL rules the router relies on (dot segments including "%2e",
// backslash as slash, the path percent-encode set, tab and newline removal),
// and the application/x-www-form-urlencoded reading of its query.
//
// Boost.URL follows RFC 3986 instead: it rejects raw spaces, quotes, "\" and a
// "%" without two hex digits, and does not treat "%2e" as a dot, so the small
// subset is written out here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::stats {

struct RequestUrl {
  // Normalised, percent-encoded path, always starting with "/".
  std::string path;
  // The query as sent (without "?" and the fragment); none without "?".
  std::optional<std::string> query;
};

// `path_and_query` must begin with "/". With the fixed http host nothing in a
// path or query can make the parse fail, so there is no error case.
RequestUrl parse_request_url(std::string_view path_and_query);

// Decoded value of the first query parameter called `name`; none without it.
std::optional<std::string> query_param(const RequestUrl& url, std::string_view name);

// "+" as space, "%XX" as a byte (a "%" without two hex digits stays), then
// UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

}  // namespace kestrun::stats
