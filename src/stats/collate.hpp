// The order in which label lists are shown: letters without regard to case,
// white space before punctuation, punctuation before digits, digits before
// letters, and of two texts that differ only in case the lowercase one first.
#pragma once

#include <compare>
#include <string_view>

namespace kestrun::stats {

// A total order over UTF-8 texts; equal only for byte-identical texts.
// Characters compare by class (white space < other < numeric < alphabetic),
// then by their lowercased code point; a prefix comes first; a full tie is
// broken by the bytes, reversed.
std::strong_ordering collate_text(std::string_view a, std::string_view b);

// collate_text(a, b) is less; for sorting.
struct CollateLess {
  bool operator()(std::string_view a, std::string_view b) const { return collate_text(a, b) < 0; }
};

}  // namespace kestrun::stats
