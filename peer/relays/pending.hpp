// The relay service's connections that have not passed the gate yet. They
// cost a descriptor each and prove nothing, so they are bounded: at most
// `per_address` from one source (an IPv6 source counts by its /64, one
// host's worth) and `overall` in all, both far below the open-file limit.
// A connection over a limit is not refused: it pushes out the oldest pending
// connection of its own source, or, when the table is full, the oldest of the
// source holding the most. So a flood from a few sources churns its own
// slots while a phone's connection, which passes the gate within a round
// trip or two, still gets in; connections past the gate are not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/ip/address.hpp>

namespace kestrun::relays {

struct PendingLimits {
  std::size_t overall = 0;      // 0: from the open-file limit
  std::size_t per_address = 0;  // 0: from `overall`
};

// `given` completed for a process whose soft open-file limit is
// `file_limit`: overall an eighth of that limit, between 16 and 256
// connections; per source an eighth of the overall figure, at least 4.
PendingLimits pending_limits_for(std::uint64_t file_limit, PendingLimits given = {});

// Not thread-safe: the relay service keeps it under its own mutex.
class PendingTable {
 public:
  explicit PendingTable(PendingLimits limits) : limits_(limits) {}

  // Records connection `id` (ids grow with age) from `source`; the
  // connection to push out, if a limit is reached.
  std::optional<std::uint64_t> add(std::uint64_t id, const boost::asio::ip::address& source);
  // The connection passed the gate or ended; unknown ids are ignored.
  void remove(std::uint64_t id);
  std::size_t size() const { return sources_.size(); }
  const PendingLimits& limits() const { return limits_; }

 private:
  using Source = boost::asio::ip::address;
  PendingLimits limits_;
  std::map<std::uint64_t, Source> sources_;  // pending id -> its source
  std::map<Source, std::set<std::uint64_t>> by_source_;
};

}  // namespace kestrun::relays
