/*
 * Turns a version text into three numbers and a list of pre-release identifiers, and orders two
 * such values. Parsing cuts the text at its marks and hands each piece to small character checks,
 * so one bad piece refuses the whole text. The comparison trusts those checks: it reads
 * identifiers as numbers without testing for leading zeros again. Nothing is shared or kept
 * between calls.
 */
#include "src/setup/semver.hpp"

#include <algorithm>
#include <charconv>

namespace kestrun::setup {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Overflow is refused like a bad digit: from_chars reports an error for 18446744073709551616, one
// above the largest 64-bit value. "0" passes, "01" and the empty text do not.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty parts are kept, so the caller's checks see them: "a..b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The "+" must be cut before the "-" because build metadata may itself hold a dash: "1.2.3+a-b"
  // has the build "a-b" and no pre-release.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto numbers = split_dots(core);
  if (numbers.size() != 3) return std::nullopt;
  SemVer v;
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The flag, not the text, decides: "1.2.3-" has an empty pre-release, which splits into one
  // empty identifier and is refused.
  if (has_pre) {
    for (std::string_view id : split_dots(pre)) {
      if (!identifier_chars(id)) return std::nullopt;
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  if (has_build) {
    for (std::string_view id : split_dots(build)) {
      if (!identifier_chars(id)) return std::nullopt;
    }
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // The three numbers are equal here. A version without a pre-release counts as 1 and one with it
  // as 0, so 1.0.0 against 1.0.0-rc gives 1.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return three(a.prerelease.empty() ? 1 : 0, b.prerelease.empty() ? 1 : 0);
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order as numbers,
      // and a longer one is the larger number.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return three(a.prerelease.size(), b.prerelease.size());
}

}  // namespace kestrun::setup
