// Paired devices (the record, devices.json) and the relay server's allow list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "peer/formats/keys.hpp"

namespace kestrun::devices {

using formats::Key;
using formats::KeyHash;

// One paired phone. Times are whole seconds since the Unix epoch.
struct Device {
  std::string id;    // key_hex of the phone's endpoint key
  std::string name;  // cleaned display name
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen;  // absent until the first connection
  bool operator==(const Device&) const = default;
};

// {id, name, pairedAt, lastSeen} in that order, lastSeen null when absent.
nlohmann::ordered_json device_to_json(const Device& device);
nlohmann::ordered_json devices_to_json(const std::vector<Device>& devices);

// devices.json text: two-space indentation, no final line end, "[]" when empty.
std::string serialize_devices(const std::vector<Device>& devices);
// Reads devices.json text; errors read like "missing field `id`".
kestrun::Result<std::vector<Device>> parse_devices(std::string_view text);
// Writes <dir>/devices.json privately; the error is the I/O description alone.
kestrun::Result<void> save_devices(const std::filesystem::path& dir,
                                   const std::vector<Device>& devices);

// The admission of the pairing that is open right now.
struct PendingPairing {
  std::string token;         // key_hex of 32 random bytes; the URI's "pt"
  Key key{};                 // the temporary pairing endpoint's public key
  std::optional<Key> phone;  // bound by the gate to the first client with the token
  bool operator==(const PendingPairing&) const = default;
};

using KeySet = std::unordered_set<Key, KeyHash>;

// The keys the application's relay server lets in. Shared by the relay gate
// and the host. Lock order: the read-write lock is never held while the change
// callback's mutex is taken; the callback runs under its own mutex only.
class Allow {
 public:
  struct State {
    KeySet keys;
    std::optional<PendingPairing> pairing;
  };
  using OnChange = std::function<void(const Key&)>;

  // Runs fn(const State&) under the read lock and returns its result.
  template <class F>
  auto read(F&& fn) const {
    std::shared_lock lock(rw_);
    return fn(static_cast<const State&>(state_));
  }
  // Runs fn(State&) under the write lock. fn must not notify.
  template <class F>
  auto write(F&& fn) {
    std::unique_lock lock(rw_);
    return fn(state_);
  }

  bool contains(const Key& key) const;
  // "Allow { keys: N, pairing: B }"
  std::string debug_text() const;

 private:
  friend void notify_change(Allow&, const Key&);
  friend void set_on_change(Allow&, OnChange);
  mutable std::shared_mutex rw_;
  State state_;
  std::mutex on_change_mu_;
  OnChange on_change_;
};

// Replaces the key set with the readable ids of `devices` plus `host_key`, then
// notifies every key that left the set. The pending pairing is untouched.
void rebuild_keys(Allow& allow, const std::vector<Device>& devices, const Key& host_key);
// Installs `pending`; returns the previous one for finish_pairing.
std::optional<PendingPairing> replace_pairing(Allow& allow, PendingPairing pending);
// Withdraws the pending pairing only if it is the one of `key`, then finishes
// it. A null allow list (no own relay server) does nothing.
void take_pairing(Allow* allow, const Key& key);
// Cuts the phone of an ended pairing unless it ended up in the key set.
void finish_pairing(Allow& allow, std::optional<PendingPairing> pending);
void add_key(Allow& allow, const Key& key);
// Removes the key and notifies it, also when it was not there.
void remove_key(Allow& allow, const Key& key);
// Calls the change callback, if any, under its own mutex.
void notify_change(Allow& allow, const Key& key);
void set_on_change(Allow& allow, Allow::OnChange callback);

}  // namespace kestrun::devices
