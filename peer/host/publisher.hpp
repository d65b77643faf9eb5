// The address publisher: keeps a signed record of where an endpoint can be
// reached on an address-publication server, so that phones away from home
// can look the computer up by its key. The record names exactly one relay URL
// (never a direct IP address) and lives `Timing::record_ttl` (30 s); the
// publisher sends it again every `Timing::record_republish` (300 s) and at
// once whenever its relay changes. Nothing is sent before the first relay is
// set.
//
// The record travels as "PUT <publication URL>/<key hex>" with a JSON body,
// keys sorted (docs/remote-protocol.md, "Address records"):
//   {"key": hex, "relay": URL, "seq": u64, "sig": hex, "ttl": seconds}
// "seq" grows with every record of a key (milliseconds since the epoch, at
// least one more than the last), so a server keeps only the newest.
// "sig" is the Ed25519 signature of the key over record_signed_bytes().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "peer/async/async.hpp"
#include "peer/endpoint/endpoint.hpp"
#include "peer/formats/keys.hpp"
#include "peer/formats/timing.hpp"

namespace kestrun::host {

namespace asio = boost::asio;
using formats::Key;
using formats::Timing;

struct AddressRecord {
  Key key{};
  std::string relay;
  std::uint64_t seq = 0;
  std::uint32_t ttl_seconds = 0;
  bool operator==(const AddressRecord&) const = default;
};

// What the signature covers: "kestrun-record-1", a zero byte, the key, seq
// and ttl (8 and 4 bytes, big-endian), then the relay URL's bytes.
std::vector<std::uint8_t> record_signed_bytes(const AddressRecord& record);
// The JSON body of a record signed with `secret` (whose public key must be
// record.key).
std::string record_body(const AddressRecord& record, const endpoint::SecretKey& secret);
// The record in a body whose signature verifies, or why not.
kestrun::Result<AddressRecord, std::string> verify_record(std::string_view body);

struct PublisherOptions {
  std::optional<std::string> ca_file;               // https trust: this file, else the system's
  std::chrono::milliseconds request_limit{10'000};  // for one publication
};

class AddressPublisher {
 public:
  // Starts the publisher for `publish_url` (http or https); it waits for its
  // first relay.
  static std::shared_ptr<AddressPublisher> start(asio::any_io_executor executor,
                                                 std::string publish_url,
                                                 const endpoint::SecretKey& secret,
                                                 const Timing& timing = {},
                                                 PublisherOptions options = {});
  ~AddressPublisher();

  // Sets the record's relay URL and publishes at once.
  void set_relay(std::string relay_url);
  // Stops publishing (a publication under way is abandoned).
  void stop();

  // How publication went so far, for logs and tests.
  struct Progress {
    std::uint64_t attempts = 0;
    std::uint64_t successes = 0;
    std::string last_error;  // of the latest attempt; empty after a success
    bool operator==(const Progress&) const = default;
  };
  async::Watch<Progress> progress() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrun::host
