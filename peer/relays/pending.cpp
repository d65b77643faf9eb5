/*
 * Bounds the connections waiting at the gate by keeping two maps in step: id to source, and source
 * to its ids in ascending order. Adding picks a victim if a limit is reached, takes it out through
 * remove, then records the newcomer. The evicted id goes back to the caller, as nothing here
 * closes a connection.
 */
#include "peer/relays/pending.hpp"

#include <algorithm>

namespace kestrun::relays {

namespace {

// The source a connection counts against: its address, an IPv6 one cut to
// its /64 (a single machine commonly holds a whole /64).
boost::asio::ip::address source_of(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address;
  auto v6 = address.to_v6();
  // A mapped address starts with eight zero bytes, so cutting it to its /64 would put every IPv4
  // client under the one source "::".
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace

PendingLimits pending_limits_for(std::uint64_t file_limit, PendingLimits given) {
  PendingLimits limits = given;
  // A file limit of 1024 gives 128 overall and 16 per source; 64 gives 16 and 4.
  if (!limits.overall)
    limits.overall = static_cast<std::size_t>(std::clamp<std::uint64_t>(file_limit / 8, 16, 256));
  if (!limits.per_address)
    limits.per_address = std::min(limits.overall, std::max<std::size_t>(4, limits.overall / 8));
  return limits;
}

std::optional<std::uint64_t> PendingTable::add(std::uint64_t id,
                                               const boost::asio::ip::address& address) {
  const Source source = source_of(address);
  std::optional<std::uint64_t> out;
  auto& mine = by_source_[source];
  if (mine.size() >= limits_.per_address) {
    out = *mine.begin();
  } else if (sources_.size() >= limits_.overall) {
    auto heaviest = std::max_element(by_source_.begin(), by_source_.end(), [](auto& a, auto& b) {
      return a.second.size() < b.second.size();
    });
    if (heaviest != by_source_.end() && !heaviest->second.empty()) out = *heaviest->second.begin();
  }
  if (out) remove(*out);
  // Looked up afresh because remove may have erased this source's group, leaving `mine` dangling.
  by_source_[source].insert(id);
  sources_[id] = source;
  return out;
}

void PendingTable::remove(std::uint64_t id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  auto group = by_source_.find(it->second);
  if (group != by_source_.end()) {
    group->second.erase(id);
    if (group->second.empty()) by_source_.erase(group);
  }
  sources_.erase(it);
}

}  // namespace kestrun::relays
