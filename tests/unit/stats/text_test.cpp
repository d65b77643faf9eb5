// Number and reply-text rules, the request-address parser and the query
// parameters of the statistics router.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/stats/reply_json.hpp"
#include "src/stats/request_url.hpp"
#include "src/stats/stats.hpp"

using namespace kestrun::stats;
using nlohmann::json;

// Feeds literal inputs to the number, JSON text, address, query, time range and JSON Lines
// functions and compares the results with exact values. The parameter tests mostly start from a
// raw address, so parsing, percent-decoding and conversion are checked as one chain. The tests
// share no state, and the time range test passes in its own clock value.
TEST(StatsText, JsonNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers below 2^53 become integers: 9007199254740991 does, while 9007199254740992 stays
  // real and keeps ".0". Negative zero loses its sign here.
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {3.0, "3"},
      {3.5, "3.5"},
      {-2.0, "-2"},
      {-0.0, "0"},
      {1e300, "1e300"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740992.0, "-9007199254740992.0"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(json_number(c.in)), c.text) << c.in;
  }
  EXPECT_TRUE(json_number(9007199254740991.0).is_number_integer());
}

TEST(StatsText, ShortestRealForm) {
  // Plain notation runs from 0.00001 up to below 1e16: 1e15 is written out with ".0", while
  // 0.000001 and 1e16 take an exponent. Unlike json_number, whole values keep their ".0".
  struct Case {
    double in;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e17, "1.2345e17"},
      {-0.015, "-0.015"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    // This text comparison is what checks the sign of zero, since -0.0 equals 0.0 in the
    // comparison below.
    EXPECT_EQ(format_real(c.in), c.text);
    EXPECT_EQ(std::strtod(format_real(c.in).c_str(), nullptr), c.in) << c.text;  // round trip
  }
}

TEST(StatsText, ReplyTextIsCompactAndOrdered) {
  json v = {{"totalTokens", 12},
            {"model", "é\"x\n\x01"},
            {"cost", 0.015},
            {"list", {1, 1.0, nullptr, true}},
            {"Z", json::object()}};
  // Keys come out in byte order, not insertion order, which puts "Z" before the lower-case names.
  // The integer 1 and the real 1.0 stay distinct.
  EXPECT_EQ(
      reply_text(v),
      R"({"Z":{},"cost":0.015,"list":[1,1.0,null,true],"model":"é\"x\n\u0001","totalTokens":12})");
  // Invalid UTF-8 never reaches the reply text.
  EXPECT_EQ(reply_text(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(http_error(400, "file required"), R"(HTTP 400: {"error":"file required"})");
}

TEST(StatsText, RequestAddressNormalisesLikeABrowser) {
  // Dot segments are resolved in their percent-encoded spellings too, and ".." at the root stays
  // at the root. Escapes already present, such as %41, are kept as written rather than decoded.
  struct Case {
    const char* in;
    const char* path;
  } cases[] = {
      {"/api/stats/recent", "/api/stats/recent"},
      {"/api/stats/../stats/recent", "/api/stats/recent"},
      {"/api/stats/../sessions", "/api/sessions"},
      {"/api/stats/%2e%2E/sessions", "/api/sessions"},
      {"/api/stats/.%2e/x/./y", "/api/x/y"},
      {"/api/stats/%2e/recent", "/api/stats/recent"},
      {"/api\\stats\\recent", "/api/stats/recent"},
      {"/api/stats/overview/", "/api/stats/overview/"},
      {"/api/stats/..", "/api/"},
      {"/api/../../..", "/"},
      {"/api/stats/overview#x", "/api/stats/overview"},
      {"/api/st\tats/rec\nent", "/api/stats/recent"},
      {"/api/stats/recent  ", "/api/stats/recent"},
      {"/api/a b\"<>`{}", "/api/a%20b%22%3C%3E%60%7B%7D"},
      {"/api/caf\xc3\xa9/%41", "/api/caf%C3%A9/%41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request_url(c.in).path, c.path) << c.in;
  }
  EXPECT_FALSE(parse_request_url("/api/x").query);
  // The fragment is cut at the first "#", so a "?" behind it neither extends nor starts a query.
  EXPECT_EQ(parse_request_url("/api/x?a=1#frag?b").query, "a=1");
  EXPECT_EQ(parse_request_url("/api/x#f?a=1").query, std::nullopt);
}

TEST(StatsText, QueryParameters) {
  auto q = [](const char* query, const char* name) {
    return query_param(parse_request_url(std::string("/api/x?") + query), name);
  };
  EXPECT_EQ(q("a=1&&b=2", "b"), "2");
  EXPECT_EQ(q("range", "range"), "");
  EXPECT_EQ(q("range=7d&range=1h", "range"), "7d");
  // Decoding turns "+" into a space and leaves malformed escapes such as %zz and a cut-off %4 as
  // they are.
  EXPECT_EQ(q("file=%2Fa%20b+c%zz%4", "file"), "/a b c%zz%4");
  EXPECT_EQ(q("na%6De=v", "name"), "v");
  EXPECT_EQ(q("x=%FF", "x"), "\xEF\xBF\xBD");
  EXPECT_EQ(q("Range=7d", "range"), std::nullopt);
}

TEST(StatsText, IntegerAndLimitParameters) {
  // Parsing skips leading white space, U+2003 included, then reads a sign and digits up to the
  // first other character. The magnitude 9223372036854775808 is refused with either sign. The
  // U+2003 literal is split because a hex escape would otherwise take in the 9.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } ints[] = {
      {"5", 5},
      {" 5", 5},
      {"+5", 5},
      {"-3", -3},
      {"12abc", 12},
      {"7 days", 7},
      {"abc", {}},
      {"", {}},
      {"+", {}},
      {"- 3", {}},
      {"007", 7},
      {"\xE2\x80\x83"
       "9",
       9},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", {}},
      {"-9223372036854775808", {}},
  };
  for (const auto& c : ints) EXPECT_EQ(parse_int_param(c.text), c.value) << c.text;

  // A "+" in a query decodes to a space, so "limit=+5" arrives as " 5" and "limit=%2B5" as "+5".
  // Zero and negative limits pass through; only absent or unreadable ones give 100.
  struct Limit {
    const char* query;
    std::int64_t limit;
  } limits[] = {{"limit=+5", 5},    {"limit=%2B5", 5}, {"limit=-3", -3}, {"limit=12abc", 12},
                {"limit=abc", 100}, {"limit=", 100},   {"other=1", 100}, {"limit=0", 0}};
  for (const auto& c : limits) {
    EXPECT_EQ(limit_param(parse_request_url(std::string("/api/x?") + c.query)), c.limit) << c.query;
  }
  // This limit is read as a real and cut to a whole number. The test for a positive value comes
  // before the cut: 0.5 gives 0, but 0 itself gives the default 100. Values too large, such as
  // 1e30, stop at UINT64_MAX.
  struct SessionsLimit {
    const char* query;
    std::uint64_t limit;
  } sessions[] = {
      {"limit=0.5", 0},   {"limit=1e3", 1000}, {"limit=-1", 100},         {"limit=0", 100},
      {"limit=inf", 100}, {"limit=abc", 100},  {"limit=25.9", 25},        {"x=1", 100},
      {"limit=%2B7", 7},  {"limit=.5", 0},     {"limit=1e30", UINT64_MAX}};
  for (const auto& c : sessions) {
    EXPECT_EQ(sessions_limit_param(parse_request_url(std::string("/api/x?") + c.query)), c.limit)
        << c.query;
  }
}

TEST(StatsText, TimeRangeFromRange) {
  const std::int64_t now = 1'700'000'000'000;
  auto range = [&](const char* query) {
    return time_range_from(query_param(parse_request_url(std::string("/api/x?") + query), "range"),
                           now);
  };
  // The one-day range is also the answer to an absent, empty or unknown value.
  const TimeRange day{now - 86'400'000, 3'600'000};
  const TimeRange week{now - 604'800'000, 86'400'000};
  EXPECT_EQ(range(""), day);
  EXPECT_EQ(range("range"), day);
  EXPECT_EQ(range("range=week"), day);
  EXPECT_EQ(range("range=1h"), (TimeRange{now - 3'600'000, 300'000}));
  EXPECT_EQ(range("range=7d"), week);
  // The value decodes to " 7D ", so trimming and case folding must follow the decoding.
  EXPECT_EQ(range("range=%207D%20"), week);
  EXPECT_EQ(range("range=7d&range=1h"), week);
  EXPECT_EQ(range("range=30d"), (TimeRange{now - 2'592'000'000, 86'400'000}));
  EXPECT_EQ(range("range=90D"), (TimeRange{now - 7'776'000'000, 86'400'000}));
  EXPECT_EQ(range("range=ALL"), (TimeRange{std::nullopt, 86'400'000}));
}

TEST(StatsText, JsonLinesObjects) {
  // The array is valid JSON but not an object, so it is skipped like the plain words. The last
  // line counts without a line break.
  std::string text = "{\"a\":1}\r\n[1,2]\n\n  {\"b\":2}  \nplain words\n{\"c\":3,\"c\":4}";
  auto objs = parse_jsonl_objects(text);
  ASSERT_EQ(objs.size(), 3u);
  EXPECT_EQ(objs[0], json({{"a", 1}}));
  EXPECT_EQ(objs[1], json({{"b", 2}}));
  EXPECT_EQ(objs[2], json({{"c", 4}}));  // the last duplicate wins
  EXPECT_TRUE(parse_jsonl_objects("\n\n\n").empty());
  EXPECT_TRUE(parse_jsonl_objects("\xEF\xBB\xBF{\"a\":1}").empty());
  EXPECT_TRUE(parse_jsonl_objects("{\"a\":\"\xff\"}\n").empty());

  // Deeply nested lines count as unparseable; a line at the limit still reads.
  auto nested = [](int depth) {
    // The outer object is the first level, so each loop starts at 1 and adds depth - 1 arrays.
    std::string s = "{\"id\":\"x\",\"v\":";
    for (int i = 1; i < depth; ++i) s += "[";
    for (int i = 1; i < depth; ++i) s += "]";
    return s + "}";
  };
  EXPECT_EQ(parse_jsonl_objects(nested(kMaxJsonDepth)).size(), 1u);
  EXPECT_TRUE(parse_jsonl_objects(nested(kMaxJsonDepth + 1)).empty());
  EXPECT_TRUE(parse_jsonl_objects(nested(200000)).empty());
}
