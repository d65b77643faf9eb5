// Which relays an endpoint keeps links to, as the settings give them: the
// user's own relay server (relay.json) or the application's own relays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrun::formats {

// One relay of an endpoint's relay map.
struct RelayEntry {
  std::string url;                         // serialized relay URL
  std::optional<std::string> token;        // presented to that relay server
  std::optional<std::uint16_t> quic_port;  // only for the package's public relays
  bool operator==(const RelayEntry&) const = default;
};
struct RelaySetting {
  struct Server {  // the user's own relay server (relay.json)
    std::string url;
    std::string token;
    bool operator==(const Server&) const = default;
  };
  struct Relays {  // the application's own relay server(s)
    std::vector<std::string> urls;
    std::optional<std::string> token;
    bool operator==(const Relays&) const = default;
  };
  std::variant<Server, Relays> value = Relays{};
  bool operator==(const RelaySetting&) const = default;
};

// The relay map of a setting: one entry per distinct URL, in order.
std::vector<RelayEntry> relay_map(const RelaySetting& setting);

// The mode-dependent part of the host's network options. No public service
// speaks our relay protocol, so this build has no public relays and no
// publication servers: both lists are empty in every mode, and no setting,
// file or environment variable fills them (the program passes no
// `configured`). Phones reach the computer through its own relay server:
// on the local network, or through the tunnel while it is up.
struct NetOptionsPart {
  std::vector<std::string> publish_urls;
  std::vector<RelayEntry> public_relays;
};
NetOptionsPart net_options(bool auto_mode, const NetOptionsPart& configured = {});

}  // namespace kestrun::formats
