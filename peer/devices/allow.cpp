/*
 * Keeps the set of allowed keys and the pending pairing, and converts the device list to and from
 * its JSON file. State changes go through Allow::write, and the change callback, guarded by its
 * own mutex, is called only after write has returned. Changing the keys does not touch the file:
 * save_devices writes it separately.
 */
#include "peer/devices/allow.hpp"

#include "core/files/atomic_write.hpp"
#include "core/json/strict_json.hpp"

namespace kestrun::devices {

using kestrun::fail;
using kestrun::Ok;
using kestrun::Result;
using nlohmann::json;

nlohmann::ordered_json device_to_json(const Device& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["pairedAt"] = d.paired_at;
  o["lastSeen"] = d.last_seen ? nlohmann::ordered_json(*d.last_seen) : nullptr;
  return o;
}

nlohmann::ordered_json devices_to_json(const std::vector<Device>& devices) {
  auto arr = nlohmann::ordered_json::array();
  for (const Device& d : devices) arr.push_back(device_to_json(d));
  return arr;
}

std::string serialize_devices(const std::vector<Device>& devices) {
  // The replace handler turns invalid UTF-8 in a string into U+FFFD; the default handler would
  // throw.
  return devices_to_json(devices).dump(2, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

// One bad element fails the whole list, so a caller never gets part of it.
Result<std::vector<Device>> parse_devices(std::string_view text) {
  // serde's default nesting limit; a device list never comes near it.
  auto doc = kestrun::strict_json::parse(text, 128);
  if (!doc) return fail(doc.error());
  if (!doc->value.is_array())
    return fail(kestrun::strict_json::invalid_type(doc->value, "a sequence"));
  static const std::vector<std::string> none;
  std::vector<Device> out;
  out.reserve(doc->value.size());
  for (std::size_t i = 0; i < doc->value.size(); ++i) {
    const json& el = doc->value[i];
    if (!el.is_object()) return fail(kestrun::strict_json::invalid_type(el, "struct Device"));
    // Repeats are looked up by element index, because a parsed JSON object keeps only one value
    // per name.
    auto rep = doc->element_repeated.find(i);
    kestrun::strict_json::Fields f(el, rep == doc->element_repeated.end() ? none : rep->second);
    if (auto r = f.check_once({"id", "name", "pairedAt", "lastSeen"}); !r) return fail(r.error());
    auto id = f.str("id");
    if (!id) return fail(id.error());
    auto name = f.str("name");
    if (!name) return fail(name.error());
    auto paired = f.u64("pairedAt");
    if (!paired) return fail(paired.error());
    auto seen = f.opt_u64("lastSeen");
    if (!seen) return fail(seen.error());
    out.push_back(Device{std::move(*id), std::move(*name), *paired, *seen});
  }
  return out;
}

Result<void> save_devices(const std::filesystem::path& dir, const std::vector<Device>& devices) {
  return kestrun::write_private_file(dir / "devices.json", serialize_devices(devices));
}

bool Allow::contains(const Key& key) const {
  return read([&](const State& s) { return s.keys.contains(key); });
}

std::string Allow::debug_text() const {
  return read([](const State& s) {
    return "Allow { keys: " + std::to_string(s.keys.size()) +
           ", pairing: " + (s.pairing ? "true" : "false") + " }";
  });
}

// The callback runs with on_change_mu_ held, so a set_on_change on another thread waits until a
// running call has ended.
void notify_change(Allow& a, const Key& key) {
  std::lock_guard lock(a.on_change_mu_);
  if (a.on_change_) a.on_change_(key);
}

void set_on_change(Allow& a, Allow::OnChange callback) {
  Allow::OnChange old;
  {
    std::lock_guard lock(a.on_change_mu_);
    old = std::exchange(a.on_change_, std::move(callback));
  }
  // `old` is destroyed here, outside the mutex.
}

// With keys {A, B, H}, devices {B, C} and host key H, the new set is {B, C, H} and only A is
// notified. An id that does not parse adds no key, and the host key stays allowed even with no
// devices.
void rebuild_keys(Allow& a, const std::vector<Device>& devices, const Key& host_key) {
  KeySet fresh;
  for (const Device& d : devices)
    if (auto k = formats::parse_key_text(d.id)) fresh.insert(*k);
  fresh.insert(host_key);
  std::vector<Key> gone = a.write([&](Allow::State& s) {
    std::vector<Key> left;
    // Must run before the move below, while s.keys still holds the old set.
    for (const Key& k : s.keys)
      if (!fresh.contains(k)) left.push_back(k);
    s.keys = std::move(fresh);
    return left;
  });
  for (const Key& k : gone) notify_change(a, k);
}

// Returns the pairing it displaced, if there was one.
std::optional<PendingPairing> replace_pairing(Allow& a, PendingPairing pending) {
  return a.write([&](Allow::State& s) { return std::exchange(s.pairing, std::move(pending)); });
}

void take_pairing(Allow* a, const Key& key) {
  if (!a) return;
  std::optional<PendingPairing> taken = a->write([&](Allow::State& s) {
    std::optional<PendingPairing> out;
    // Comparing and clearing in one write leaves a pairing with another key in place.
    if (s.pairing && s.pairing->key == key) out = std::exchange(s.pairing, std::nullopt);
    return out;
  });
  if (taken) finish_pairing(*a, std::move(taken));
}

void finish_pairing(Allow& a, std::optional<PendingPairing> pending) {
  if (!pending || !pending->phone) return;
  const Key phone = *pending->phone;
  // A phone whose key has been allowed by now needs no notice; one still outside the set gets it.
  if (!a.contains(phone)) notify_change(a, phone);
}

void add_key(Allow& a, const Key& key) {
  a.write([&](Allow::State& s) { s.keys.insert(key); });
}

// Erases first, so the callback runs after the key has left the set; it is called even when the
// key was not there.
void remove_key(Allow& a, const Key& key) {
  a.write([&](Allow::State& s) { s.keys.erase(key); });
  notify_change(a, key);
}

}  // namespace kestrun::devices
