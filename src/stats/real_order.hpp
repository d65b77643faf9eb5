// Ordering rules for the 64-bit reals of the session analytics: the IEEE 754
// total order for sorts, and a larger / smaller that lets a NaN give way.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrun::stats {

// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline bool total_order_less(double a, double b) {
  auto key = [](double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
  };
  return key(a) < key(b);
}

// The larger of two values; a NaN on either side gives way to the other.
inline double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

inline double nan_min(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace kestrun::stats
