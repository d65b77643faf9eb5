// The strict parser's options and the one way values are named in errors.
#include "core/json/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace strict_json = kestrun::strict_json;
using nlohmann::json;

TEST(StrictJsonOptions, DepthLimitAndNoLimit) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto limited = strict_json::parse(deep, 128);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "recursion limit exceeded");
  // Default options accept the same 200 levels that the limit of 128 refused.
  EXPECT_TRUE(strict_json::parse(deep, strict_json::Options{}));
  strict_json::Options three;
  // The limit counts open containers: three nested arrays pass and the fourth is refused.
  three.max_depth = 3;
  EXPECT_TRUE(strict_json::parse("[[[]]]", three));
  EXPECT_FALSE(strict_json::parse("[[[[]]]]", three));
}

TEST(StrictJsonOptions, RepeatedKeysRefusedOnlyWhereAsked) {
  strict_json::Options options;
  // Each entry pairs a path of keys from the root with the keys that may not repeat there. The
  // empty path is the root object, where only type and id are guarded; the empty key list under
  // message covers any key, such as x. The path must match exactly, so a message inside nested, or
  // an object in an array under message, is not checked.
  options.refuse_repeated = {{{}, {"type", "id"}}, {{"message"}, {}}};
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"type":"a","type":"b"})", "duplicate field `type`"},
           {R"({"other":1,"other":2})", nullptr},
           {R"({"message":{"x":1,"x":2}})", "duplicate field `x`"},
           {R"({"nested":{"message":{"x":1,"x":2}}})", nullptr},
           {R"({"message":[{"x":1,"x":2}]})", nullptr},
       }) {
    auto r = strict_json::parse(c.text, options);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
    }
  }
  // Not refused: the last value wins and the root's repeats are listed.
  auto kept = strict_json::parse(R"({"other":1,"other":2})", options);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value["other"], 2);
  EXPECT_EQ(kept->repeated, std::vector<std::string>{"other"});
}

TEST(StrictJsonOptions, WireRulesAndTheLibrarysReading) {
  strict_json::Options plain;
  plain.wire = false;
  // Under the wire rules "-0" becomes a float, because an integer cannot hold the sign of zero.
  // With wire off it is read as an integer.
  auto wire_zero = strict_json::parse("-0", 8);
  ASSERT_TRUE(wire_zero);
  EXPECT_TRUE(wire_zero->value.is_number_float());
  EXPECT_TRUE(std::signbit(wire_zero->value.get<double>()));
  auto plain_zero = strict_json::parse("-0", plain);
  ASSERT_TRUE(plain_zero);
  EXPECT_TRUE(plain_zero->value.is_number_integer());

  // The largest double is about 1.8e308, so this number must give an error and not infinity.
  auto out_of_range = strict_json::parse("1e999", 8);
  ASSERT_FALSE(out_of_range);

  // These three bytes are the UTF-8 byte order mark: refused under the wire rules, accepted before
  // the document when wire is off.
  EXPECT_FALSE(strict_json::parse("\xEF\xBB\xBF{}", 8));
  EXPECT_TRUE(strict_json::parse("\xEF\xBB\xBF{}", plain));
}

TEST(StrictJsonDescribe, NamesValuesAndWritesFloatsEitherWay) {
  using strict_json::FloatText;
  struct Case {
    json value;
    const char* as_json;
    const char* shortest;
  };
  // The two float styles part in two rows: 0.0001 turns into 1e-04 in the shortest form, and
  // infinity, which JSON cannot express, is null in one and inf in the other. A whole float keeps
  // its ".0" in both, which tells it from an integer.
  for (const Case& c : std::initializer_list<Case>{
           {json(nullptr), "null", "null"},
           {json(true), "boolean `true`", "boolean `true`"},
           {json(-1), "integer `-1`", "integer `-1`"},
           {json(18446744073709551615ull), "integer `18446744073709551615`",
            "integer `18446744073709551615`"},
           {json(1.5), "floating point `1.5`", "floating point `1.5`"},
           {json(100.0), "floating point `100.0`", "floating point `100.0`"},
           {json(0.0001), "floating point `0.0001`", "floating point `1e-04`"},
           {json(std::numeric_limits<double>::infinity()), "floating point `null`",
            "floating point `inf`"},
           {json("a\"b"), "string \"a\\\"b\"", "string \"a\\\"b\""},
           {json::array(), "sequence", "sequence"},
           {json::object(), "map", "map"},
       }) {
    // Without a second argument, floats are written the JSON way.
    EXPECT_EQ(strict_json::describe(c.value), c.as_json);
    EXPECT_EQ(strict_json::describe(c.value, FloatText::shortest), c.shortest);
  }
}

TEST(StrictJsonParse, NotesRepeatedKeysOfEveryObjectByPointer) {
  strict_json::Options options;
  options.note_repeated_everywhere = true;
  auto doc = strict_json::parse(
      R"({"a":1,"a":2,"list":[{"k":1},{"k":1,"k":2,"j":0,"j":0}],"o/~":{"x":[],"x":{}}})", options);
  ASSERT_TRUE(doc) << doc.error();
  using Keys = std::vector<std::string>;
  // Only objects with a repeat get an entry, so /list/0 has none. The count is taken before the
  // lookups below, since [] on a standard map adds a missing key.
  EXPECT_EQ(doc->repeated_at.size(), 3u);
  EXPECT_EQ(doc->repeated_at[""], Keys{"a"});
  EXPECT_EQ(doc->repeated_at["/list/1"], (Keys{"k", "j"}));
  // In a JSON pointer "~" is written ~0 and "/" is written ~1, so the key "o/~" becomes "o~1~0".
  // The repeat of x counts although its two values differ in type.
  EXPECT_EQ(doc->repeated_at["/o~1~0"], Keys{"x"});
  // Off by default.
  auto plain = strict_json::parse(R"({"a":{"b":1,"b":2}})", strict_json::Options{});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->repeated_at.empty());
}

}  // namespace
