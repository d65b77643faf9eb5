/*
 * Checks how a line of a session log becomes something to show: parsing it into an entry with
 * identifiers, turning an entry's JSON into a chat message, and finding the newest value of a
 * field among chosen entries. The first two tests run through tables of input and expected result,
 * where an empty optional means that nothing is to come out. The last builds its entries with the
 * parser, so it also relies on the first step.
 */
#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

TEST(SessionEntries, ParsesIdentifiers) {
  struct Case {
    const char* line;
    bool entry;
    std::optional<std::string> parent = std::nullopt;
    // Without an activeLeafId key the entry's own id is the leaf. A key that is there but null or
    // a number gives none, and does not fall back to the id.
    std::optional<std::string> leaf = std::nullopt;
    // Whether the entry keeps its parsed JSON. In this table `message` and `model_change` do,
    // while another, absent or non-text type leaves just the identifiers.
    bool value = false;
  };
  // A final newline is accepted but other text after the object is not, and of two `id` keys the
  // last wins.
  const std::vector<Case> cases = {
      {R"({"type":"message","id":"a","parentId":"p"})"
       "\n",
       true, "p", "a", true},
      {R"({"type":"message","id":"a","activeLeafId":null})", true, std::nullopt, std::nullopt,
       true},
      {R"({"type":"message","id":"a","activeLeafId":"z"})", true, std::nullopt, "z", true},
      {R"({"type":"message","id":"a","activeLeafId":5})", true, std::nullopt, std::nullopt, true},
      {R"({"type":"other","id":"a","parentId":7})", true, std::nullopt, "a", false},
      {R"({"id":"a","parentId":"p"})", true, "p", "a", false},
      {R"({"type":3,"id":"a"})", true, std::nullopt, "a", false},
      {R"({"type":"model_change","id":"a","id":"b"})", true, std::nullopt, "b", true},
      {R"({"type":"session","id":"a"})", false},
      {R"({"type":"title","id":"a"})", false},
      {R"({"type":"message","id":1})", false},
      {R"({"type":"message"})", false},
      {R"(["a"])", false},
      {R"({"type":"message","id":"a"} x)", false},
      {R"({"type":"message","id":"a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parse_session_entry(c.line);
    ASSERT_EQ(e.has_value(), c.entry);
    if (!c.entry) continue;
    EXPECT_EQ(e->parent_id, c.parent);
    EXPECT_EQ(e->active_leaf_id, c.leaf);
    EXPECT_EQ(e->has_value(), c.value);
  }
  // Thirty digits do not fit in 64 bits; such a number must not make the line fail.
  auto big =
      parse_session_entry(R"({"type":"message","id":"a","n":123456789012345678901234567890})");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->value()->at("n").is_number());
}

TEST(SessionEntries, MessagesFromEntries) {
  struct Case {
    const char* entry;
    std::optional<json> message;
  };
  // Token counts are rounded to thousands, halves away from zero: 12500 gives 13, 499 gives 0,
  // -1500 gives -2. A count too large for 64 bits stops at the largest signed value, and one given
  // as text drops the bracket altogether. Times become milliseconds, so two seconds into 1970 is
  // 2000; a time before 1970, or none, gives null.
  const std::vector<Case> cases = {
      {R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"hi"}],"x":1}})",
       json::parse(R"({"role":"user","content":[{"type":"text","text":"hi"}],"x":1})")},
      {R"({"type":"message","message":"text"})", std::nullopt},
      {R"({"type":"message","message":[1]})", std::nullopt},
      {R"({"type":"message"})", std::nullopt},
      {R"({"type":"compaction","tokensBefore":12500,"tokensAfter":3499,"timestamp":"1970-01-01T00:00:02Z"})",
       json::parse(
           R"j({"role":"custom","display":true,"content":"Contexto compactado aqui (13 mil → 3 mil tokens)","timestamp":2000})j")},
      {R"({"type":"compaction","tokensBefore":1500,"tokensAfter":499})",
       json::parse(
           R"j({"role":"custom","display":true,"content":"Contexto compactado aqui (2 mil → 0 mil tokens)","timestamp":null})j")},
      {R"({"type":"compaction","tokensBefore":-1500,"tokensAfter":2500.0})",
       json::parse(
           R"j({"role":"custom","display":true,"content":"Contexto compactado aqui (-2 mil → 3 mil tokens)","timestamp":null})j")},
      {R"({"type":"compaction","tokensBefore":1e300,"tokensAfter":0})",
       json::parse(
           R"j({"role":"custom","display":true,"content":"Contexto compactado aqui (9223372036854775807 mil → 0 mil tokens)","timestamp":null})j")},
      {R"({"type":"compaction","tokensBefore":"12500","tokensAfter":3499})",
       json::parse(
           R"({"role":"custom","display":true,"content":"Contexto compactado aqui","timestamp":null})")},
      {R"({"type":"custom_message","customType":"k","content":[1],"display":false,"timestamp":"1969-12-31T23:59:59Z"})",
       json::parse(
           R"({"role":"custom","customType":"k","content":[1],"display":false,"details":null,"timestamp":null})")},
      {R"({"type":"branch_summary","summary":"x"})",
       json::parse(
           R"({"role":"custom","display":true,"content":"Resumo do ramo anterior: x","timestamp":null})")},
      {R"({"type":"branch_summary","summary":""})", std::nullopt},
      {R"({"type":"model_change","model":"m"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(entry_to_message(json::parse(c.entry)), c.message);
  }
}

TEST(SessionEntries, LatestField) {
  std::vector<SessionEntry> entries;
  for (const char* line : {R"({"type":"model_change","id":"1","model":"a"})",
                           R"({"type":"model_change","id":"2","model":5})",
                           R"({"type":"message","id":"3","model":"not me"})"}) {
    entries.push_back(*parse_session_entry(line));
  }
  // Index 2 has another type and index 1 holds a number, so the search goes back to index 0 for
  // `a`. Without index 0 no usable text is left.
  EXPECT_EQ(latest_entry_field(entries, {0, 1, 2}, "model_change", "model"), "a");
  EXPECT_EQ(latest_entry_field(entries, {1, 2}, "model_change", "model"), std::nullopt);
}

}  // namespace
