/*
 * Turns ISO 8601 text into milliseconds since the epoch by integer arithmetic alone, so the
 * machine's locale and time zone play no part. The date is read by fixed position and becomes a
 * day count, to which the clock time, fraction and zone offset are added. Text of another shape
 * gives none, and no state is kept between calls.
 */
#include "src/stats/timestamps.hpp"

#include <cstdint>

namespace kestrun::stats {

// Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969, era
// 4, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first: -1 gives era -1, which
  // keeps yoe within its range.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                 // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Two digits at `pos` as a number, or -1.
int two_digits(std::string_view s, size_t pos) {
  if (pos + 2 > s.size() || !digit(s[pos]) || !digit(s[pos + 1])) return -1;
  return (s[pos] - '0') * 10 + (s[pos + 1] - '0');
}

}  // namespace

std::optional<double> parse_iso_timestamp(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(s[i])) return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const int month = two_digits(s, 5);
  const int day = two_digits(s, 8);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::int64_t date_ms =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
      86'400'000LL;
  if (s.size() == 10) return static_cast<double>(date_ms);
  if (s.size() < 16) return std::nullopt;
  if (s[10] != 'T' || s[13] != ':') return std::nullopt;
  const int hours = two_digits(s, 11);
  const int minutes = two_digits(s, 14);
  if (hours < 0 || minutes < 0) return std::nullopt;

  int seconds = 0;
  int millis = 0;
  size_t zone = 16;
  if (s.size() > 16 && s[16] == ':') {
    seconds = two_digits(s, 17);
    if (seconds < 0) return std::nullopt;
    zone = 19;
    if (s.size() > 19 && s[19] == '.') {
      size_t end = 20;
      while (end < s.size() && digit(s[end])) ++end;
      // The first three digits count, padded with zeros; the rest is dropped.
      int scale = 100;
      // ".5" gives 500 and ".1239" gives 123.
      for (size_t i = 20; i < end && i < 23; ++i, scale /= 10) millis += (s[i] - '0') * scale;
      zone = end;
    }
  }

  // A clock time with no zone leaves this empty and ends in the rejecting branch below.
  std::string_view rest = s.substr(zone);
  std::int64_t offset_minutes = 0;
  if (rest == "Z") {
    offset_minutes = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int zh = two_digits(rest, 1);
    const int zm = two_digits(rest, 4);
    if (zh < 0 || zm < 0) return std::nullopt;
    // "+02:00" gives 120 here and is then negated to -120.
    offset_minutes = zh * 60 + zm;
    // Local time to UTC: a zone ahead of UTC is subtracted.
    if (rest[0] == '+') offset_minutes = -offset_minutes;
  } else {
    return std::nullopt;
  }
  if (hours > 24 || minutes > 59 || seconds >= 60) return std::nullopt;
  const std::int64_t ms =
      date_ms + (hours * 60 + minutes + offset_minutes) * 60'000 + seconds * 1000LL + millis;
  return static_cast<double>(ms);
}

}  // namespace kestrun::stats
