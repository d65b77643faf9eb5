// Every time constant of the remote-control code in one place. The defaults
// are the protocol's values; tests build a scaled copy so that time-outs and
// deadlines run in a fraction of the real time without touching the code that
// uses them.
#pragma once

#include <chrono>
#include <cstdint>

#include "peer/formats/constants.hpp"

namespace kestrun::formats {

struct Timing {
  using ms = std::chrono::milliseconds;

  // Peer-to-peer endpoint.
  ms idle_timeout{15'000};  // a connection over which nothing arrives this long ends
  ms keep_alive{5'000};     // a quiet connection sends a probe this often (below idle_timeout)
  ms drain_limit{2'000};    // longest wait for closed connections to drain on a graceful close

  // Phone connections.
  ms control_stream_wait{15'000};  // for the phone's first stream
  ms request_reply{120'000};       // for the application's answer to a request
  ms path_sample{2'000};           // how often the connection's path is looked at

  // File streams.
  ms file_request_read{15'000};  // for the phone's request frame
  ms file_answer{30'000};        // for the application's answer to a file request

  // Pairing.
  ms pairing_window{PAIRING_WINDOW_S * 1'000};
  ms pairing_step{PAIRING_STEP_LIMIT_S * 1'000};
  ms pairing_close_wait{PAIRING_CLOSE_WAIT_S * 1'000};

  // Relay server, relay switch and address records.
  ms relay_accept_retry{100};  // after an accept error
  ms relay_header{10'000};     // for a request's line and header, and for the key proof
  ms relay_watch{20'000};      // for a relay to show up among the endpoint's addresses
  ms record_ttl{30'000};       // time-to-live of a published address record
  ms record_republish{300'000};

  // Desktop side.
  ms request_max_age{150'000};  // an unanswered request entry is swept after this
  ms move_wait{5'000};          // for phones to move after a settings change
  ms relay_test{10'000};        // for a relay under test to answer

  // Quick tunnel and its supervisor.
  ms tunnel_address{60'000};     // for cloudflared to give an address
  ms tunnel_check{90'000};       // for the address to answer from outside
  ms tunnel_check_retry{2'000};  // between two checks
  ms tunnel_check_sleep{50};     // slice of that wait
  ms tunnel_http{5'000};         // one check request in all
  ms tunnel_backoff_first{1'000};
  ms tunnel_backoff_max{60'000};
  ms tunnel_grace{120'000};  // before the supervisor falls back to the public relays
  ms tunnel_report{60'000};  // period of the supervisor's ticker

  // Shared-file store.
  ms shared_blob_grace{60'000};       // content files this young are left by the prune
  ms shared_max_age{7'776'000'000};   // entries older than 90 days are pruned
  ms shared_tmp_max_age{86'400'000};  // leftovers in tmp older than a day are swept

  // A copy with every duration multiplied by `factor` (at least 1 ms each).
  Timing scaled(double factor) const;
};

// Whole seconds since the epoch by the wall clock (0 before it), as stored in
// the device list.
std::uint64_t unix_seconds_now();

}  // namespace kestrun::formats
