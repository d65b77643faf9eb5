// Semantic-version texts ("1.2.3", "1.2.3-rc.1+build.5") and their order of
// precedence, for telling whether a release is newer than this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::setup {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers
  // Build metadata is checked for its form and then dropped: it has no
  // part in the order.
};

// Nothing when the text is not a semantic version (no leading "v", no
// leading zeros, no white space).
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0 by precedence: numbers first, then a version with a
// pre-release below the same version without one, identifiers compared
// numerically when both are numbers, else as ASCII, numbers below words,
// and a shorter list below a longer one with the same start.
int compare(const SemVer& a, const SemVer& b);

}  // namespace kestrun::setup
