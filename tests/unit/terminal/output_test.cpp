/*
 * Checks how terminal output is cut into UTF-8 text pieces and how messages are written as JSON.
 * decode() feeds a list of reads to one decoder and then finishes it, so the exact pieces show
 * what was held back between reads.
 */
#include "src/terminal/output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using namespace kestrun::terminal;

namespace {

// The "data" texts that a sequence of reads and then the end of output give.
std::vector<std::string> decode(const std::vector<std::string>& reads) {
  std::vector<std::string> pieces;
  auto take = [&](std::string_view piece) { pieces.emplace_back(piece); };
  OutputDecoder decoder;
  for (const auto& read : reads) decoder.feed(read, take);
  decoder.finish(take);
  return pieces;
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

// A valid but unfinished character waits for the next read, and finish() turns it into a
// replacement. A read that also holds an invalid byte is converted whole, so "\xFFx\xC3" gives one
// piece.
TEST(TerminalOutput, PiecesReadByRead) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> pieces;
  } cases[] = {
      {"é one byte per read", {"\xC3", "\xA9"}, {"é"}},
      {"four-byte character over three reads", {"a\xF0\x9F", "\x98", "\x80z"}, {"a", "😀z"}},
      {"lone 0xFF, then text", {"\xFF", "after"}, {kReplacement, "after"}},
      {"0xFF inside a read",
       {"ab\xFF"
        "cd"},
       {"ab" + kReplacement + "cd"}},
      {"incomplete character at close", {"ok\xE2\x82"}, {"ok", kReplacement}},
      {"invalid byte with an incomplete tail: all converted",
       {"\xFFx\xC3"},
       {kReplacement + "x" + kReplacement}},
      {"bad continuation is not kept waiting", {"\xC3(", "y"}, {kReplacement + "(", "y"}},
      {"empty read sends nothing", {"", "a"}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.reads), c.pieces) << c.name;
}

TEST(TerminalOutput, LongReadsAreCutOnCharacterBoundaries) {
  auto sizes = [](const std::vector<std::string>& pieces) {
    std::vector<size_t> s;
    for (const auto& p : pieces) s.push_back(p.size());
    return s;
  };
  // 8192 = 3800 + 3800 + 592: a piece holds at most 3800 bytes.
  EXPECT_EQ(sizes(decode({std::string(8192, 'a')})), (std::vector<size_t>{3800, 3800, 592}));
  EXPECT_EQ(sizes(decode({std::string(3800, 'a')})), (std::vector<size_t>{3800}));
  // é straddles byte 3800: the first piece stops before it.
  auto straddle = decode({std::string(3799, 'a') + "é" + "b"});
  // é takes two bytes and would end at 3801, so it moves whole to the second piece: 2 + 1 = 3.
  EXPECT_EQ(sizes(straddle), (std::vector<size_t>{3799, 3}));
  EXPECT_EQ(straddle[1], "éb");
  // Three-byte characters only: every piece is whole characters.
  std::string wide;
  for (int i = 0; i < 2730; ++i) wide += "€";  // 8190 bytes
  auto pieces = decode({wide});
  // 3798 is 1266 characters of three bytes, the most that fit in 3800; 8190 - 2 × 3798 leaves 594.
  EXPECT_EQ(sizes(pieces), (std::vector<size_t>{3798, 3798, 594}));
}

TEST(TerminalOutput, Messages) {
  const std::string awkward = "a\"b\\\n\x01é";
  auto data = nlohmann::ordered_json::parse(data_message(awkward));
  EXPECT_EQ(data.begin().key(), "type");
  EXPECT_EQ(data["type"], "data");
  EXPECT_EQ(data["text"], awkward);
  EXPECT_EQ(data_message("x"), R"({"type":"data","text":"x"})");
  EXPECT_EQ(exit_message(3), R"({"type":"exit","code":3})");
  EXPECT_EQ(exit_message(std::nullopt), R"({"type":"exit","code":null})");
}
