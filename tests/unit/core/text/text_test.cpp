// The shared text tables: every caller that trims or percent-decodes relies
// on exactly these sets.
#include <gtest/gtest.h>

#include "src/core/text/hex.hpp"
#include "src/core/text/unicode_space.hpp"
#include "src/core/text/wildcard.hpp"

namespace {

using kestrun_lib::hex_value;
using kestrun_lib::is_unicode_space;
using kestrun_lib::wildcard_match;

TEST(UnicodeSpace, IsExactlyTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                     0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
  // Neighbours and look-alikes that are not white space.
  for (char32_t c :
       {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001})
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Wildcard, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{{"*", "", true},
                                                   {"main", "main", true},
                                                   {"main", "mainx", false},
                                                   {"notify-*", "notify-1", true},
                                                   {"?ain", "main", true},
                                                   {"?ain", "ain", false},
                                                   {"a*b*c", "axxbyyc", true},
                                                   {"a*b*c", "axxbyy", false},
                                                   {"*.png", "a/b.png", true}})
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(Wildcard, StarOnlyTakesQuestionMarksAndStarsOfTheNameLiterally) {
  using kestrun_lib::Wildcards;
  EXPECT_FALSE(wildcard_match("?ain", "main", Wildcards::star_only));
  EXPECT_TRUE(wildcard_match("what?", "what?", Wildcards::star_only));
  EXPECT_TRUE(wildcard_match("https://*.example/*", "https://a.example/x", Wildcards::star_only));
  // A '*' in the name is matched by the pattern's star, never taken as a plain
  // character; with '?' on, the older reading stays.
  EXPECT_TRUE(wildcard_match("*a", "*ba", Wildcards::star_only));
  EXPECT_FALSE(wildcard_match("*a", "*ba"));
}

}  // namespace
