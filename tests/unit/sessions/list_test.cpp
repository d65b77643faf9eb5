/*
 * Checks the session listing built from the app folder and the windows folder: merging, order,
 * limits, pins and which files count as sessions. Most tests fill a temporary SessionHome through
 * add_session, which fixes each file's modification time so that the order is predictable, then
 * compare the JSON rows that sessions_list returns. The last test goes one level lower and calls
 * read_session_summary on a single sessions folder, with headers and prompts of very different
 * lengths.
 */
#include <gtest/gtest.h>

#include "src/sessions/sessions.hpp"
#include "unit/sessions/fixture.hpp"

using namespace kestrun::sessions;
using namespace session_test;

namespace {

// Writes a session whose file name and id agree. The time is set after writing, since writing
// would change it again, and is given in seconds although the listing reports milliseconds.
fs::path add_session(const fs::path& agent, const std::string& folder, const std::string& id,
                     long mtime, const std::string& extra = "{}") {
  fs::path file = agent / "sessions" / folder / (id + ".jsonl");
  write_file(file, header(id, extra).dump() + "\n" + lines({user_message("prompt " + id)}));
  set_mtime(file, mtime);
  return file;
}

// Joins id and source, so that one comparison checks the order and also which folder's copy was
// kept.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& s : list)
    ids.push_back(s["id"].get<std::string>() + "@" + s["source"].get<std::string>());
  return ids;
}

TEST(SessionsList, MergesSortsAndLimits) {
  SessionHome home;
  add_session(home.app_dir(), "a", "old", 1000);
  add_session(home.app_dir(), "a", "tie", 3000);
  add_session(home.app_dir(), "b", "new", 5000);
  add_session(home.windows_dir(), "w", "tie-w", 3000);
  add_session(home.windows_dir(), "w", "shared", 9000);  // dropped: the app has this id
  add_session(home.app_dir(), "c", "shared", 2000);
  add_session(home.windows_dir(), "w", "win", 4000);

  auto all = sessions_list(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  // Newest first. At the equal time 3000 the app session comes before the windows one. The id
  // "shared" exists in both folders: the app copy stays, at its own time 2000, although the
  // windows copy is far newer at 9000. With no second argument the windows folder is included.
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"new@app", "win@windows", "tie@app",
                                                    "tie-w@windows", "shared@app", "old@app"}));
  const json& first = (*all)[0];
  // 5000 seconds, reported in milliseconds.
  EXPECT_EQ(first["updatedAt"], 5000000);
  EXPECT_EQ(first["startedAt"], 1704164645678);
  EXPECT_EQ(first["firstPrompt"], "prompt new");
  EXPECT_EQ(first["title"], "");
  EXPECT_EQ(first["cwd"], "/w");
  EXPECT_EQ(first["pinned"], false);
  // The key is left out entirely when the header names no parent, rather than being null.
  EXPECT_FALSE(first.contains("parentSession"));
  EXPECT_EQ(first["path"], (home.app_dir() / "sessions" / "b" / "new.jsonl").string());

  auto app_only = sessions_list(2, false);
  ASSERT_TRUE(app_only);
  EXPECT_EQ(ids_of(*app_only), (std::vector<std::string>{"new@app", "tie@app"}));
  // Zero is a real limit and gives an empty list; it does not mean unlimited.
  EXPECT_EQ(sessions_list(0, true)->size(), 0u);

  home.drop_windows();
  // With the windows folder gone only the four app sessions are left, even though windows sessions
  // are still asked for.
  EXPECT_EQ(sessions_list(std::nullopt, true)->size(), 4u);
}

TEST(SessionsList, OnlyOneFolderLevelAndNoLinks) {
  SessionHome home;
  fs::path real = add_session(home.app_dir(), "a", "real", 1000, R"({"parentSession":"p"})");
  write_file(home.app_dir() / "sessions" / "top.jsonl", read_file(real));
  write_file(home.app_dir() / "sessions" / "a" / "deep" / "d.jsonl", read_file(real));
  write_file(home.app_dir() / "sessions" / "a" / "upper.JSONL", read_file(real));
  write_file(home.app_dir() / "sessions" / "a" / ".jsonl", read_file(real));
  // Listing skips links to files and to folders alike, which also keeps one session from appearing
  // twice under different paths.
  fs::create_symlink(real, home.app_dir() / "sessions" / "a" / "link.jsonl");
  fs::create_directory_symlink(home.app_dir() / "sessions" / "a",
                               home.app_dir() / "sessions" / "linked");
  auto list = sessions_list(std::nullopt, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["parentSession"], "p");
  EXPECT_TRUE(sessions_list(std::nullopt, true)) << "missing windows folder is fine";
}

TEST(SessionsList, AppliesPinsPerSource) {
  SessionHome home;
  add_session(home.app_dir(), "a", "x", 1000);
  add_session(home.windows_dir(), "w", "x", 2000);
  add_session(home.windows_dir(), "w", "y", 3000);
  // Only the windows folder pins x and y. The windows x loses to the app's x, and its pin must go
  // with it instead of passing to the app copy.
  write_file(home.windows_dir() / "session-pins.json", R"(["x","y"])");
  auto list = sessions_list(std::nullopt, true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["id"], "y");
  EXPECT_EQ((*list)[0]["pinned"], true);
  EXPECT_EQ((*list)[1]["source"], "app");
  EXPECT_EQ((*list)[1]["pinned"], false) << "the app copy keeps the app folder's pin state";
}

TEST(SessionStartedAt, ReadsHeaderOnly) {
  SessionHome home;
  fs::path titled = home.root / "t.jsonl";
  write_file(titled,
             std::string(R"({"type":"title","title":"T"})") + "\n" + header("s").dump() + "\n");
  EXPECT_EQ(*session_started_at(titled.string()), json(1704164645678));
  fs::path untimed = home.root / "any.txt";
  write_file(untimed, R"({"type":"session","id":"s"})");
  // No timestamp gives null here; unlike the listing, this call does not fall back to the
  // modification time.
  EXPECT_EQ(*session_started_at(untimed.string()), json(nullptr));
  EXPECT_EQ(*session_started_at((home.root / "missing").string()), json(nullptr));
}

}  // namespace

namespace {

TEST(SessionsList, DefaultLimitIs500) {
  SessionHome home;
  const std::string body = lines({user_message("p")});
  for (int i = 0; i < 501; ++i) {
    std::string id = "s" + std::to_string(i);
    write_file(home.app_dir() / "sessions" / "f" / (id + ".jsonl"),
               header(id).dump() + "\n" + body);
  }
  EXPECT_EQ(sessions_list(std::nullopt, std::nullopt)->size(), 500u);
  // 500 is a default and not a ceiling: an explicit higher limit returns all 501 files.
  EXPECT_EQ(sessions_list(1000, std::nullopt)->size(), 501u);
}

}  // namespace

namespace {

// Headers and first prompts of every length read alike, wherever they fall
// against the pieces the file is read in, and whatever the file listed
// before them held: each file of one folder has a title and a prompt of its
// own length, long and short ones mixed.
TEST(SessionsList, LongHeadersAndPromptsAcrossReads) {
  SessionHome home;
  struct Case {
    size_t title_bytes, prompt_bytes;
  };
  // Pairs of title and prompt length, many of them near multiples of 4096. The title of 600000
  // bytes exceeds the 524288 that are read, so that file must be missing from the result.
  const std::vector<Case> cases = {{0, 3},    {4000, 10},  {4096, 4096}, {0, 4000},
                                   {0, 4090}, {8200, 70},  {13000, 5},   {0, 20000},
                                   {0, 8150}, {600000, 5}, {0, 0}};
  std::map<std::string, Case> by_id;
  std::map<std::string, std::string> expected_prompt;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string id = "s" + std::to_string(i);
    json h = header(id);
    // The closing "T" shows that the title's end was read too. The check for zero matters because
    // title_bytes is unsigned and 0 - 1 would wrap to a huge length.
    if (c.title_bytes > 0) h["title"] = std::string(c.title_bytes - 1, 't') + "T";
    // Words, so white space is collapsed across the read boundaries too.
    std::string prompt;
    while (prompt.size() < c.prompt_bytes) prompt += prompt.size() % 7 == 6 ? "\n " : "w";
    write_file(home.app_dir() / "sessions" / "f" / (id + ".jsonl"),
               h.dump() + "\n" + lines({user_message(prompt)}));
    by_id[id] = c;
    // White space runs as one space, ends trimmed, cut to 59 characters and "…".
    std::string shown;
    // Works out the expected prompt independently: a blank is added only after a letter, which
    // drops leading blanks and shrinks each run to one space.
    for (char ch : prompt) {
      if (ch != ' ' && ch != '\n') {
        shown += ch;
      } else if (!shown.empty() && shown.back() != ' ') {
        shown += ' ';
      }
    }
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    // The prompt is plain ASCII, so bytes and characters agree here. The words are six letters,
    // then five each, so 59 characters are 6 + 8 * 6 + 5 and the cut falls inside a word.
    if (shown.size() > 60) {
      shown.resize(59);
      while (shown.back() == ' ') shown.pop_back();
      shown += "\xE2\x80\xA6";
    }
    expected_prompt[id] = shown;
  }
  auto listed = read_session_summary(home.app_dir() / "sessions", SessionSource::App);
  std::map<std::string, SessionSummary> summaries;
  // Keyed by id, so the checks do not depend on the order in which the folder is read.
  for (auto& s : listed) summaries[s.id] = s;
  for (const auto& [id, c] : by_id) {
    SCOPED_TRACE(id);
    const bool within_limit = c.title_bytes < 524288;
    ASSERT_EQ(summaries.count(id), within_limit ? 1u : 0u);
    if (!within_limit) continue;
    const SessionSummary& s = summaries[id];
    EXPECT_EQ(s.title.size(), c.title_bytes);
    if (c.title_bytes > 0) {
      EXPECT_EQ(s.title.back(), 'T');
      EXPECT_FALSE(s.first_prompt);  // a titled session needs no prompt
    } else if (c.prompt_bytes == 0) {
      EXPECT_FALSE(s.first_prompt);
    } else {
      ASSERT_TRUE(s.first_prompt);
      EXPECT_EQ(*s.first_prompt, expected_prompt[id]);
    }
  }
}

}  // namespace
