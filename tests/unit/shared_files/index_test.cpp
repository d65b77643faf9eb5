// Reading the store's index: which lines count, removal records, the cache,
// and the forms of identifiers, names and digests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "peer/shared_files/shared_files.hpp"
#include "tests/unit/shared_files/store_fixture.hpp"

using namespace kestrun::shared_files;
using namespace shared_files_test;
using nlohmann::ordered_json;

namespace {

// Index text is put together line by line, written to a fresh Store and read back with read_index,
// whose list is then compared by id, by field or by address. The lines share this one digest and
// no content is stored for it, because reading the index does not look at content files. The later
// tests call the checks for ids, names and digests and the JSON form of an entry directly, without
// a store.
const std::string kSha = sha_of("x");

std::vector<std::string> ids_of(const EntryList& list) {
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(e.id);
  return out;
}

// The line ends with a line feed and its createdAt is 1000 + n, so 1001 for n = 1. Keys in extra
// replace the defaults, and the value "<absent>" leaves the key out.
std::string line(int n, const ordered_json& extra = ordered_json::object()) {
  return entry_line(id_of(n), kSha, "f.txt", 1, 1000 + n, extra);
}

std::string removal(int n) {
  return removal_line(id_of(n), 5);
}

}  // namespace

TEST(SharedIndex, LinesThatCountAndLinesThatDoNot) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  };
  const std::string A = id_of(1), B = id_of(2);
  std::string a_crlf = line(1);
  // Goes in front of the final line feed, giving a CRLF ending.
  a_crlf.insert(a_crlf.size() - 1, "\r");
  // A removal wins wherever it stands, even before its entry or when the entry is written again
  // afterwards. A repeated id keeps just its last line, at that line's place: 1, 2, 1 reads as 2,
  // 1. Numbers must be written as whole numbers, so 1.0 and 1e3 are refused although their values
  // are whole. A bad line is skipped alone and its neighbours still count.
  const Case cases[] = {
      {"plain lines", line(1) + line(2), {A, B}},
      {"v 2", line(1, {{"v", 2}}) + line(2), {B}},
      {"no v", line(1, {{"v", "<absent>"}}) + line(2), {B}},
      {"v 1.0", line(1, {{"v", 1.0}}), {}},
      {"v as text", line(1, {{"v", "1"}}), {}},
      {"same id twice: second wins at its place", line(1) + line(2) + line(1), {B, A}},
      {"removal before the entry", removal(1) + line(1) + line(2), {B}},
      {"removal after the entry", line(1) + line(2) + removal(1), {B}},
      {"entry again after its removal", line(1) + removal(1) + line(1), {}},
      {"removal of an unknown id", line(1) + removal(7), {A}},
      {"no sessionFile", line(1, {{"sessionFile", "<absent>"}}) + line(2), {B}},
      {"note null", line(1, {{"note", nullptr}}), {A}},
      {"empty lines and no final line feed",
       "\n\n" + line(1) + "\n" + line(2).substr(0, line(2).size() - 1),
       {A, B}},
      {"carriage return", a_crlf + line(2), {A, B}},
      {"spaces and tabs around", " \t" + line(1), {A}},
      {"size as text", line(1, {{"size", "1"}}), {}},
      {"negative size", line(1, {{"size", -1}}), {}},
      {"size with a fraction", line(1, {{"size", 1.5}}), {}},
      {"createdAt with an exponent",
       line(1).replace(line(1).find("\"createdAt\":1001"), 16, "\"createdAt\":1e3"),
       {}},
      {"name as a number", line(1, {{"name", 5}}), {}},
      {"note as a number", line(1, {{"note", 5}}), {}},
      {"not an object", "[1,2]\n\"x\"\n" + line(2), {B}},
      {"garbage after the value", line(1).substr(0, line(1).size() - 1) + " x\n" + line(2), {B}},
      {"cut-off line", line(1).substr(0, 40) + "\n" + line(2), {B}},
      {"removed that is not text is an entry line", line(1, {{"removed", 3}}), {A}},
      {"unknown keys ignored", line(1, {{"extra", {1, 2}}}), {A}},
  };
  for (const auto& c : cases) {
    // A store of its own for each case, so no list cached for an earlier one can answer.
    Store s;
    s.write_index(c.text);
    EXPECT_EQ(ids_of(read_index(s.root())), c.want) << c.what;
  }
}

TEST(SharedIndex, DecodesEveryField) {
  Store s;
  // Two lines with one id: the second replaces the first completely, which leaves a single entry.
  s.write_index(line(1) + line(1, {{"mime", "image/png"},
                                   {"note", "nota"},
                                   {"sessionId", "s1"},
                                   {"title", "Título"},
                                   {"cwd", "/w"},
                                   {"toolCallId", "t1"},
                                   {"size", 18446744073709551615ull}}));
  auto list = read_index(s.root());
  ASSERT_EQ(list->size(), 1u);
  const Entry& e = list->front();
  EXPECT_EQ(e.mime, "image/png");
  EXPECT_EQ(e.note, "nota");
  EXPECT_EQ(e.session_id, "s1");
  EXPECT_EQ(e.title, "Título");
  EXPECT_EQ(e.cwd, "/w");
  EXPECT_EQ(e.tool_call_id, "t1");
  // The largest 64-bit value; passing through a double would round it.
  EXPECT_EQ(e.size, 18446744073709551615ull);
  EXPECT_EQ(e.created_at, 1001u);
  EXPECT_EQ(e.session_file, "/sessions/a.jsonl");
}

TEST(SharedIndex, MissingIndexIsAnEmptyStore) {
  Store s;
  EXPECT_TRUE(read_index(s.root())->empty());
  // Here the root folder itself does not exist, not just the index.
  EXPECT_TRUE(read_index(s.config() / "nowhere")->empty());
}

TEST(SharedIndex, CacheHandsOutTheSameListUntilTheFileChanges) {
  Store s;
  s.write_index(line(1));
  auto first = read_index(s.root());
  // Compares addresses: an unchanged file must give the same list object, not an equal copy.
  EXPECT_EQ(read_index(s.root()).get(), first.get());
  s.append(line(2));
  auto second = read_index(s.root());
  // The first list is still held here, so its address cannot have been reused for the new one.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(ids_of(second), (std::vector<std::string>{id_of(1), id_of(2)}));
  EXPECT_EQ(read_index(s.root()).get(), second.get());
}

TEST(SharedIndex, FollowsALinkedIndexAndReadsAnUnreadableOneAsEmpty) {
  Store s;
  kestrun_test::write_file(s.config() / "real.jsonl", line(1));
  fs::create_symlink(s.config() / "real.jsonl", s.index());
  // Reading goes through the link, unlike clear and remove, which refuse a linked index.
  EXPECT_EQ(ids_of(read_index(s.root())), std::vector<std::string>{id_of(1)});

  Store d;
  fs::create_directories(d.index());  // metadata reads, content does not
  EXPECT_TRUE(read_index(d.root())->empty());
}

TEST(SharedIndex, FormsOfIdentifiersNamesAndDigests) {
  EXPECT_TRUE(is_valid_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // Twenty-six Z's exceed the 128 bits of a ULID, so length and alphabet are checked but not the
  // numeric range.
  EXPECT_TRUE(is_valid_id("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  // Lower case, 25 and 27 characters, then U, I, L and O, which the ULID alphabet leaves out, and
  // the empty text.
  for (std::string bad :
       {"01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVX",
        "01ARZ3NDEKTSV4RRFFQ69G5FAU", "01ARZ3NDEKTSV4RRFFQ69G5FAI", "01ARZ3NDEKTSV4RRFFQ69G5FAL",
        "01ARZ3NDEKTSV4RRFFQ69G5FAO", ""})
    EXPECT_FALSE(is_valid_id(bad)) << bad;

  // 255 bytes is the longest name accepted, and leading dots are fine as long as the name is not
  // just "." or "..".
  for (const std::string& good : std::vector<std::string>{"a.txt", "relatório final.pdf", ".hidden",
                                                          "..x", std::string(255, 'a')})
    EXPECT_TRUE(is_safe_name(good)) << good;
  // The explicit length 3 keeps the zero byte inside the text instead of ending it there. The
  // bytes c2 85 are a control character in UTF-8, refused like tab and 7f.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a\tb", std::string("a\0b", 3),
                                "a\x7f", "a\xc2\x85", std::string(256, 'a')})
    EXPECT_FALSE(is_safe_name(bad)) << bad;

  EXPECT_TRUE(is_digest(kSha));
  EXPECT_FALSE(is_digest(kSha.substr(1)));
  std::string upper = kSha;
  // Changes the case of one hex letter and keeps the length, so case alone is the reason for
  // refusal.
  upper[upper.find_first_of("abcdef")] = 'A';
  EXPECT_FALSE(is_digest(upper));
  // Length 64 is right here; just the g is not a hex digit.
  EXPECT_FALSE(is_digest(std::string(63, 'a') + "g"));
}

TEST(SharedIndex, ListedEntryLeavesOutAbsentOptionalKeys) {
  Entry e{.id = "I",
          .sha256 = "S",
          .name = "N",
          .size = 3,
          .mime = "M",
          .created_at = 9,
          .session_file = "F",
          .title = "T"};
  EXPECT_EQ(
      e.to_json().dump(),
      R"({"id":"I","sha256":"S","name":"N","size":3,"mime":"M","createdAt":9,"sessionFile":"F","title":"T"})");
  // Optional keys have fixed places: note goes between mime and createdAt, and toolCallId comes
  // last.
  e.note = "n";
  e.tool_call_id = "c";
  EXPECT_EQ(
      e.to_json().dump(),
      R"({"id":"I","sha256":"S","name":"N","size":3,"mime":"M","note":"n","createdAt":9,"sessionFile":"F","title":"T","toolCallId":"c"})");
}
