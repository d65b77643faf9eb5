/*
 * Checks that text is split into words at runs of Unicode white space, with no empty words.
 */
#include <gtest/gtest.h>

#include "core/text/unicode_text.hpp"

TEST(SplitUnicodeSpace, WordsBetweenRunsOfWhiteSpace) {
  using Words = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Words words;
  };
  // Leading, trailing and repeated separators add nothing, so blank text gives an empty list.
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"graft version 0.9.2 (build 7)\n", {"graft", "version", "0.9.2", "(build", "7)"}},
      // U+3000 and U+00A0 separate; U+200B (not White_Space) does not.
      {"a\u3000b\u00a0c\u200bd", {"a", "b", "c\u200bd"}},
      {"  lead", {"lead"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrun::split_unicode_space(c.text), c.words) << c.text;
}
