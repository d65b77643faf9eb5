/*
 * Turns a relay setting into a duplicate-free relay list and limits the configured network options
 * to the automatic mode.
 */
#include "peer/formats/relay_setting.hpp"

#include <algorithm>

namespace kestrun::formats {

std::vector<RelayEntry> relay_map(const RelaySetting& setting) {
  std::vector<RelayEntry> out;
  auto add = [&](RelayEntry e) {
    // Compares only the URL, so the first entry wins and keeps its place: A, B, A gives A, B.
    if (std::none_of(out.begin(), out.end(), [&](auto& x) { return x.url == e.url; }))
      out.push_back(std::move(e));
  };
  if (auto* server = std::get_if<RelaySetting::Server>(&setting.value)) {
    add(RelayEntry{server->url, server->token, std::nullopt});
  } else {
    auto& relays = std::get<RelaySetting::Relays>(setting.value);
    for (auto& url : relays.urls) add(RelayEntry{url, relays.token, std::nullopt});
  }
  return out;
}

NetOptionsPart net_options(bool auto_mode, const NetOptionsPart& configured) {
  // Outside the automatic mode both lists come back empty, whatever `configured` holds.
  if (!auto_mode) return {};
  return configured;
}

}  // namespace kestrun::formats
