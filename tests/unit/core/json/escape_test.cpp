// JSON text rewritten in plain ASCII: the same value, every other character
// escaped, and bytes that are not UTF-8 replaced rather than passed on.
#include "core/json/escape.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace {

std::string as_ascii(std::string_view json) {
  std::string out = "1";
  kestrun::append_json_as_ascii(out, json);
  return out.substr(1);
}

TEST(JsonAsAscii, EscapesEveryNonAsciiCharacter) {
  struct Case {
    std::string json;
    std::string ascii;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":"plain \"text\" \\ here"})", R"({"a":"plain \"text\" \\ here"})"},
           {"\"c\xc3\xb3"
            "digo\"",
            R"("c\u00f3digo")"},
           {"\"\xe2\x82\xac\"", R"("\u20ac")"},
           {"\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
           // Not UTF-8: a stray byte, a character cut short, an overlong
           // form and an encoded surrogate each give replacement characters.
           {"\"\xff\"", R"("\ufffd")"},
           {"\"a\xc3\"", R"("a\ufffd")"},
           {"\"\xc0\xaf\"", R"("\ufffd\ufffd")"},
           {"\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
       }) {
    EXPECT_EQ(as_ascii(c.json), c.ascii) << c.json;
  }
}

TEST(JsonAsAscii, KeepsTheValueOfALongMixedText) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 2000; ++i)
    value.push_back({{"text", "linha \t\"" + std::to_string(i) + "\" função 🚀 \\ módulo"}});
  const std::string text = value.dump();
  const std::string ascii = as_ascii(text);
  EXPECT_TRUE(kestrun::ascii_only(ascii));
  EXPECT_FALSE(kestrun::ascii_only(text));
  EXPECT_EQ(nlohmann::json::parse(ascii), value);
}

// Every offset of the 8- and 16-byte blocks the scan reads: 0 to 40 ASCII
// bytes, then an accented letter and an emoji, each alone and both together,
// with ASCII after them or not.
TEST(JsonAsAscii, EscapesNonAsciiAtEveryOffsetOfTheScan) {
  const std::string accented = "\xc3\xa9";       // é
  const std::string emoji = "\xf0\x9f\x98\x80";  // 😀
  for (const std::string& wide : {accented, emoji, accented + emoji, emoji + accented}) {
    for (const std::string& tail : {std::string(), std::string("z"), std::string(20, 'z')}) {
      for (std::size_t lead = 0; lead <= 40; ++lead) {
        const nlohmann::json value = std::string(lead, 'a') + wide + tail;
        const std::string text = value.dump();
        const std::string ascii = as_ascii(text);
        SCOPED_TRACE(text);
        // Checked byte by byte here: ascii_only shares the scan under test.
        EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x80;
        })) << ascii;
        EXPECT_EQ(nlohmann::json::parse(ascii), value);
      }
    }
  }
}

}  // namespace
