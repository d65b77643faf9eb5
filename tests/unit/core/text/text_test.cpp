// The shared text tables and trims: every caller that trims, folds case or
// percent-decodes relies on exactly these sets.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/text/ascii.hpp"
#include "core/text/hex.hpp"
#include "core/text/unicode_space.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/wildcard.hpp"

namespace {

using kestrun::hex_value;
using kestrun::is_unicode_space;
using kestrun::wildcard_match;

TEST(UnicodeSpace, IsExactlyTheWhiteSpaceProperty) {
  // The range U+2000 to U+200A is sampled at its two ends and in the middle; the other white space
  // characters are listed one by one.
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
  // These are the direct neighbours of the digit ranges: '/' and ':' around 0-9, '@' and 'G'
  // around A-F, '`' and 'g' around a-f. '\xff' is negative where char is signed, which would catch
  // a table indexed with the raw char.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_value(c), -1) << c;
}

TEST(Wildcard, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // '*' may take nothing at all and also crosses a '/', while '?' needs exactly one character, so
  // "?ain" rejects "ain". In "a*b*c" the stars take "xx" and "yy"; without the final c the same
  // pattern fails, as the whole name must match.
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
  using kestrun::Wildcards;
  // In this mode '?' is an ordinary character, so it no longer stands for the m.
  EXPECT_FALSE(wildcard_match("?ain", "main", Wildcards::star_only));
  EXPECT_TRUE(wildcard_match("what?", "what?", Wildcards::star_only));
  EXPECT_TRUE(wildcard_match("https://*.example/*", "https://a.example/x", Wildcards::star_only));
  // A '*' in the name is matched by the pattern's star, never taken as a plain
  // character; with '?' on, the older reading stays.
  EXPECT_TRUE(wildcard_match("*a", "*ba", Wildcards::star_only));
  // The same pattern and name as in the line above, so a change to the default mode's answer shows
  // up here.
  EXPECT_FALSE(wildcard_match("*a", "*ba"));
}

using namespace std::string_view_literals;

TEST(AsciiText, SpaceIsTheCLocaleSetAndNothingElse) {
  // The plus prints the character as a number, since control characters would be unreadable in a
  // failure message.
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(kestrun::is_ascii_space(c)) << +c;
  // 0x85 and 0xA0 are spaces in Latin-1, but in UTF-8 they occur as later bytes of other
  // characters. Taking 0xA0 for a space would cut "à" (C3 A0) in half.
  for (char c : {'\0', '\b', '\x0E', '\x1F', '!', 'a', '\x7F', '\x85', '\xA0'})
    EXPECT_FALSE(kestrun::is_ascii_space(c)) << +c;
}

TEST(AsciiText, TrimTakesAsciiSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  // The NUL case needs the sv suffix: built from a plain literal, the view would end at the first
  // NUL and be empty, and the case would test nothing.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"name", "name"},
      {"  name\r\n", "name"},
      {"\vtwo words\f", "two words"},
      {"a \t b", "a \t b"},                              // inner space stays
      {"\xC2\xA0name\xC2\xA0", "\xC2\xA0name\xC2\xA0"},  // no-break space is not ASCII
      {"\0name"sv, "\0name"sv},                          // nor is NUL space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrun::trim_ascii_space(c.text), c.trimmed) << '"' << c.text << '"';
  }
}

TEST(AsciiText, CaseFoldingTouchesAToZAlone) {
  EXPECT_EQ(kestrun::to_lower_ascii("HTTPS://Example.COM/Path"), "https://example.com/path");
  // The bytes of É are above 0x7F and pass through unchanged while the T between them is folded.
  EXPECT_EQ(kestrun::to_lower_ascii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays
  EXPECT_EQ(kestrun::to_lower_ascii("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '@' and '`' (0x40 and 0x60) differ just in the bit 0x20, as do the last bytes of É and é (0x89
  // and 0xA9). A comparison that simply masked that bit would call both pairs equal.
  const Case cases[] = {
      {"", "", true},           {"Location", "location", true},
      {"HTTPS", "https", true}, {"https", "http", false},
      {"@", "`", false},        {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrun::equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
  }
}

TEST(UnicodeText, TrimStartEndAndBothTakeWhiteSpaceOfTheirEnds) {
  struct Case {
    // The expected result of each of the three trims for the same text.
    std::string_view text, start, end, both;
  };
  // The white space here is one to three bytes long: U+3000 is E3 80 80, U+00A0 is C2 A0, U+0085
  // is C2 85, and U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Trimming the end therefore has to
  // step back to the first byte of a character before judging it. Inner spaces, as in "a b", stay.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n", "", "", ""},
      {"\xE3\x80\x80 a b \xC2\xA0", "a b \xC2\xA0", "\xE3\x80\x80 a b", "a b"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x\xE2\x80\xA9", "\xE2\x80\xA8x", "x"},
      // U+200B (zero-width space) and U+FEFF are no White_Space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xC2\x85x\xC2\x85", "x\xC2\x85", "\xC2\x85x", "x"},
      // A four-byte character at an end is read whole, and is no space.
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // Names the text in the failure message of all three checks below.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(kestrun::trim_unicode_space_start(c.text), c.start);
    EXPECT_EQ(kestrun::trim_unicode_space_end(c.text), c.end);
    EXPECT_EQ(kestrun::trim_unicode_space(c.text), c.both);
  }
}

}  // namespace
