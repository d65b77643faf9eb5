// Label collation: class before case-folded code point, lowercase first on a
// tie, and a total order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/stats/collate.hpp"

using kestrun::stats::collate_text;
using kestrun::stats::CollateLess;

TEST(StatsCollate, PairsInOrder) {
  struct Case {
    const char* less;
    const char* greater;
  } cases[] = {
      {"", "a"},
      {"alpha", "Beta"},
      {"Beta", "gamma"},
      {"apple", "Apple"},
      {"a", "A"},
      {"é", "É"},
      {"Zoe", "émile"},  // é folds to U+00E9, above every ASCII letter
      {"10", "9"},
      {"a b", "ab"},
      {"_x", "x"},
      {"x1", "xa"},
      {"x-1", "x1"},
      {"ab", "abc"},
      {"x\t", "x!"},          // white space before punctuation
      {"x²", "xa"},           // superscript two is numeric
      {"x½", "xb"},           // so is a fraction
      {"x٣", "xa"},           // and another script's digit
      {"x9", "xⅠ"},           // a Roman numeral is alphabetic
      {"STRASSE", "straße"},  // ß (U+00DF) stays above s
      {"İ", "i"},             // U+0130 folds to i; tie broken by the bytes
      {"Ω", "Ωmega"},
      {"σ", "Σ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collate_text(c.less, c.greater), std::strong_ordering::less)
        << c.less << " < " << c.greater;
    EXPECT_EQ(collate_text(c.greater, c.less), std::strong_ordering::greater)
        << c.greater << " > " << c.less;
  }
}

TEST(StatsCollate, EqualOnlyForIdenticalBytes) {
  EXPECT_EQ(collate_text("", ""), std::strong_ordering::equal);
  EXPECT_EQ(collate_text("Émile", "Émile"), std::strong_ordering::equal);
  // Same keys, different bytes: never equal.
  EXPECT_NE(collate_text("ABC", "abc"), std::strong_ordering::equal);
  EXPECT_NE(collate_text("İ", "i"), std::strong_ordering::equal);
}

TEST(StatsCollate, SortsAListAsAReaderExpects) {
  std::vector<std::string> names = {"beta", "Alpha", "alpha", "émile", "Zoe", "9", "10", " x", ""};
  std::stable_sort(names.begin(), names.end(), CollateLess{});
  EXPECT_EQ(names, (std::vector<std::string>{"", " x", "10", "9", "alpha", "Alpha", "beta", "Zoe",
                                             "émile"}));
}
