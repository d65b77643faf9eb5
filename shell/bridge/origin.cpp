/*
 * Turns a page's URL into a serialised origin string, empty when there is none, and compares such
 * strings exactly to decide which pages may call commands and which origin a local-file answer
 * names.
 */
#include "shell/bridge/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/text/ascii.hpp"

namespace kestrun::shell {

std::string origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.has_userinfo()) return {};
  std::string host = to_lower_ascii(u.encoded_host());
  if (host.empty()) return {};
  std::string origin = to_lower_ascii(u.scheme()) + "://" + host;
  // An explicit port stays even when it is the scheme's default, so the two spellings count as
  // different origins.
  if (u.has_port() && !u.port().empty()) {
    // Digits only (the grammar's), and at most 16 bits.
    unsigned long port = 0;
    // The limit is tested after each digit, so a long run of digits is refused before the sum can
    // overflow. Leading zeros vanish: "0080" becomes 80.
    for (char c : u.port()) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return {};
    }
    origin += ":" + std::to_string(port);
  }
  return origin;
}

bool origin_allowed(std::string_view origin, std::string_view dev_origin) {
  if (origin.empty()) return false;
  return origin == kAppOrigin || (!dev_origin.empty() && origin == dev_origin);
}

std::string asset_allow_origin(std::optional<std::string_view> request_origin,
                               std::string_view dev_origin) {
  if (request_origin && origin_allowed(*request_origin, dev_origin))
    return std::string(*request_origin);
  return std::string(kAppOrigin);
}

}  // namespace kestrun::shell
