/*
 * Sums the tokens saved according to a JSON-lines log that lies beside the statistics database.
 * Log lines are filtered by time and deduplicated, then their sessions are looked up in the
 * `messages` table to learn which folders they ran in. Those folders serve both the optional
 * project filter and the list of projects in the reply, where worktree folders are folded into
 * their project and scratch folders are dropped. What passes the filter is added to the totals and
 * to one sum per UTC day.
 */
#include "src/stats/gain.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/stats/files.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"

namespace kestrun::stats {

namespace {

using nlohmann::json;

// Folder pieces that mark a temporary or scratch folder.
constexpr std::string_view kScratchPieces[] = {"T", "tmp", "nox-bash-exec", "brel-bash-exec",
                                               "nox-bash-detach"};
// Worktree markers, most specific first.
constexpr std::string_view kWorktreeMarkers[] = {"/.wt/", "/.worktrees/", "-wt/", "-worktrees/",
                                                 ".wt/"};
// Sessions per folder query (well below SQLite's parameter limit).
constexpr size_t kSessionChunk = 500;

// The text of an optional JSON value: a string itself, null or absent the
// default, an object "[object Object]", anything else its compact JSON text.
std::string json_value_text(const json* value, std::string_view fallback) {
  // Used to build the deduplication key, so null and absent give the same text. Floating-point
  // numbers pass through json_number first, to be written as in the replies.
  if (!value || value->is_null()) return std::string(fallback);
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) return "[object Object]";
  if (value->is_number_float()) return reply_text(json_number(value->get<double>()));
  return reply_text(*value);
}

// The pointer leads into `object` and is good only while that object is neither changed nor moved.
const json* find_key(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number as a double; none for anything else.
std::optional<double> number_of(const json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// "YYYY-MM-DD" of a day counted from 1970-01-01 (proleptic Gregorian, UTC).
std::string day_text(std::int64_t days) {
  // 128-bit so that the whole 64-bit day range converts without overflow.
  __int128 z = static_cast<__int128>(days) + 719468;
  // Counted from 1 March of year 0, days fall into eras of 400 years, or 146097 days. Division
  // truncates towards zero, so the negative case is shifted to round down. For day 0, z is 719468,
  // era 4 and doe 135080; that gives yoe 369, doy 306 and mp 10, hence 1970-01-01.
  __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<std::int64_t>(z - era * 146097);
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  __int128 y = static_cast<__int128>(yoe) + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years begin in March here, which puts the leap day last. Months 10 and 11 are therefore
  // January and February, and belong to the next calendar year.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64,
                static_cast<std::int64_t>(y), m, d);
  return buf;
}

std::int64_t day_of(double ts) {
  // Timestamps are in milliseconds. Rounding down puts -1 on day -1, 1969-12-31, where truncation
  // would give day 0.
  double q = std::floor(ts / 86'400'000.0);
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast. NaN goes first because it would fail both comparisons below.
  if (std::isnan(q)) return 0;
  if (q >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (q <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

// A scratch folder has no project, so its normalised path stands in, and a filter such as "/tmp/x"
// still has something to compare with.
std::string project_form(std::string_view text) {
  auto project = folder_project(text);
  return project ? std::move(*project) : normalize_folder(text);
}

// Empty pieces from leading or doubled slashes do not count: "/home/u/app" has 3.
size_t nonempty_pieces(std::string_view text) {
  size_t n = 0, start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) ++n;
    start = slash + 1;
  }
  return n;
}

// Bytes are derived as four per token, so 100 saved tokens are reported as 400 bytes. The original
// and output sizes are fixed at 0, hence no percentage.
json totals_json(double hits, double saved) {
  return {
      {"hits", json_number(hits)},
      {"originalBytes", 0},
      {"outputBytes", 0},
      {"reductionPercent", nullptr},
      {"savedBytes", json_number(saved * 4)},
      {"savedTokens", json_number(saved)},
  };
}

using SessionFolders = std::map<std::string, std::set<std::string>>;

// Which folders `messages` records for each session, in chunks of bound texts.
Result<void, std::string> read_session_folders(sqlite3* db,
                                               const std::vector<std::string>& sessions,
                                               SessionFolders& out) {
  // 1200 sessions make three queries, of 500, 500 and 200 names.
  for (size_t begin = 0; begin < sessions.size(); begin += kSessionChunk) {
    const size_t end = std::min(sessions.size(), begin + kSessionChunk);
    std::string sql = "SELECT DISTINCT session_file, folder FROM messages WHERE session_file IN (";
    for (size_t i = begin; i < end; ++i) sql += i == begin ? "?" : ",?";
    sql += ")";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(db_error_text(stmt.error()));
    for (size_t i = begin; i < end; ++i) {
      // Positions start again at 1 in each chunk: session 500, the first of the second chunk, is
      // bound to position 1.
      if (auto b = stmt->bind_text(static_cast<int>(i - begin + 1), sessions[i]); !b) {
        return fail(db_error_text(b.error()));
      }
    }
    auto file_col = find_column(stmt->get(), "session_file");
    auto folder_col = find_column(stmt->get(), "folder");
    auto text_at = [&](std::optional<int> col) -> std::optional<std::string> {
      if (!col || sqlite3_column_type(stmt->get(), *col) != SQLITE_TEXT) return std::nullopt;
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), *col));
      int n = sqlite3_column_bytes(stmt->get(), *col);
      return utf8_lossy(std::string_view(p ? p : "", p ? n : 0));
    };
    while (true) {
      // A failure while stepping ends this chunk; what was read still counts.
      auto more = stmt->step();
      if (!more || !*more) break;
      auto file = text_at(file_col);
      auto folder = text_at(folder_col);
      // A row without text in both columns, or with an empty folder, says nothing about where a
      // session ran.
      if (!file || !folder || folder->empty()) continue;
      out[*file].insert(std::move(*folder));
    }
  }
  return Ok{};
}

}  // namespace

// Gives folders one spelling for comparing: "C:\a\" becomes "C:/a", while "" and "///" both become
// "/".
std::string normalize_folder(std::string_view folder) {
  std::string out(folder);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty()) out = "/";
  return out;
}

bool folder_is_within(std::string_view folder, std::string_view root) {
  const std::string f = normalize_folder(folder);
  const std::string r = normalize_folder(root);
  // The character after the root must be a slash, otherwise "/a/bc" would count as lying in
  // "/a/b".
  return f == r || (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/');
}

std::optional<std::string> folder_project(std::string_view folder) {
  const std::string n = normalize_folder(folder);
  size_t start = 0;
  while (start <= n.size()) {
    size_t slash = n.find('/', start);
    if (slash == std::string::npos) slash = n.size();
    std::string_view piece(n.data() + start, slash - start);
    // Whole pieces are compared, so "/home/tmp/x" has no project while "/home/tmpfiles/x" keeps
    // one.
    for (auto scratch : kScratchPieces) {
      if (piece == scratch) return std::nullopt;
    }
    start = slash + 1;
  }
  if (n == "/var/folders" || n.starts_with("/var/folders/") ||
      n.find("/.brel/wt/") != std::string::npos) {
    return std::nullopt;
  }
  // The first marker with a usable hit decides, so the order of the list matters.
  // "/src/app-wt/fix/lib" is cut at "-wt/" and gives "/src/app".
  for (auto marker : kWorktreeMarkers) {
    std::optional<size_t> last;
    size_t pos = 0;
    while ((pos = n.find(marker, pos)) != std::string::npos) {
      const size_t after = pos + marker.size();
      // A hit needs text before it and a name after it. The last hit wins, so "/a-wt/b/c-wt/d"
      // gives "/a-wt/b/c", the innermost project.
      if (pos != 0 && after < n.size() && n[after] != '/') last = pos;
      pos = after;  // occurrences do not overlap
    }
    if (last) return normalize_folder(std::string_view(n).substr(0, *last));
  }
  return n;
}

Result<nlohmann::json, std::string> stats_gain(sqlite3* db, const std::filesystem::path& stats_db,
                                               std::optional<std::int64_t> since,
                                               const std::optional<std::string>& project) {
  std::optional<std::string> filter;
  if (project) {
    std::string_view trimmed = trim_unicode_space(*project);
    // A project of nothing but white space means no filter.
    if (!trimmed.empty()) filter = std::string(trimmed);
  }

  std::string bytes;
  {
    auto read = read_file_bytes(stats_db.parent_path() / kSavingsLogName);
    if (read) {
      bytes = std::move(read).value();
    } else if (!read.error().not_found) {
      return fail("HTTP 500: " + read.error().message);
    }
  }

  // Entries in file order: in range, and the first line of each session and
  // tool call only.
  std::vector<json> entries;
  {
    std::unordered_set<std::string> seen;
    JsonlCursor cursor{bytes};
    while (auto object = next_jsonl_object(cursor)) {
      if (since) {
        auto ts = number_of(find_key(*object, "ts"));
        // With a bound, a line without a numeric "ts" is dropped; without one it is kept and later
        // counted on 1970-01-01. This test comes before the deduplication, so a line out of range
        // does not use up the key of a later one in range.
        if (!ts || !(*ts >= static_cast<double>(*since))) continue;
      }
      // Lines lacking both values share the key "undefined:undefined", so just the first of them
      // is kept.
      std::string key = json_value_text(find_key(*object, "session"), "undefined") + ":" +
                        json_value_text(find_key(*object, "toolCallId"), "undefined");
      if (!seen.insert(std::move(key)).second) continue;
      entries.push_back(std::move(*object));
    }
  }

  // Returns a pointer into the entry, valid because `entries` is not changed after it has been
  // filled.
  auto session_of = [](const json& entry) -> const std::string* {
    const json* s = find_key(entry, "session");
    return s && s->is_string() ? &s->get_ref<const std::string&>() : nullptr;
  };

  SessionFolders session_folders;
  {
    // The set asks for each session once, however many log lines it has.
    std::set<std::string> names;
    for (const json& entry : entries) {
      if (auto* s = session_of(entry); s && !s->empty()) names.insert(*s);
    }
    if (!names.empty()) {
      std::vector<std::string> sessions(names.begin(), names.end());
      if (auto r = read_session_folders(db, sessions, session_folders); !r) {
        return fail(std::move(r).error());
      }
    }
  }

  const std::optional<std::string> filter_form =
      filter ? std::optional<std::string>(project_form(*filter)) : std::nullopt;
  std::set<std::string> all_folders;
  double hits = 0, saved_sum = 0;
  std::map<std::string, double> per_day;  // ascending day text
  for (const json& entry : entries) {
    const std::set<std::string>* folders = nullptr;
    if (auto* s = session_of(entry)) {
      auto it = session_folders.find(*s);
      if (it != session_folders.end()) {
        folders = &it->second;
        // Folders are collected before the filter is applied, so the project list still offers the
        // other projects while one is selected.
        all_folders.insert(folders->begin(), folders->end());
      }
    }
    if (filter_form) {
      bool counts = false;
      if (folders) {
        for (const std::string& f : *folders) {
          // Both forms are needed. For the filter "/s/app", the folder "/s/app-wt/fix" matches
          // only through its project form "/s/app". For the filter "/s/x-wt", the folder
          // "/s/x-wt/y" has the project "/s/x" and matches only as it stands.
          if (folder_is_within(project_form(f), *filter_form) ||
              folder_is_within(f, *filter_form)) {
            counts = true;
            break;
          }
        }
      }
      // An entry whose session has no known folder cannot be placed, so any filter leaves it out.
      if (!counts) continue;
    }
    // An entry without a numeric "savedTokens" still counts as a hit, with 0 tokens saved.
    const double saved = number_of(find_key(entry, "savedTokens")).value_or(0.0);
    const double ts = number_of(find_key(entry, "ts")).value_or(0.0);
    hits += 1;
    saved_sum += saved;
    per_day[day_text(day_of(ts))] += saved;
  }

  std::vector<std::string> projects;
  {
    std::set<std::string> unique;
    for (const std::string& f : all_folders) {
      if (auto p = folder_project(f)) unique.insert(std::move(*p));
    }
    std::vector<std::string> sorted(unique.begin(), unique.end());
    // A project inside another one that is deep enough (four pieces) is the
    // same project seen from a sub-folder.
    for (const std::string& k : sorted) {
      bool nested = false;
      for (const std::string& s : sorted) {
        // "/home/u/work/app" has four pieces and absorbs "/home/u/work/app/lib". "/home/u/work"
        // has three and absorbs nothing, so a broad parent folder does not swallow the projects
        // below it.
        if (s.size() < k.size() && folder_is_within(k, s) && nonempty_pieces(s) >= 4) {
          nested = true;
          break;
        }
      }
      if (!nested) projects.push_back(k);
    }
  }

  json series = json::array();
  // Days without a counted entry have no item; the series is not filled with zeros.
  for (const auto& [day, sum] : per_day) {
    series.push_back(
        {{"date", day}, {"verivovidov", json_number(sum)}, {"total", json_number(sum)}});
  }
  json totals = totals_json(hits, saved_sum);
  // There is a single source, so its totals equal the overall ones. "project" echoes the trimmed
  // filter as given, not the project form used for matching.
  return json{
      {"bySource", {{"verivovidov", totals}}},
      {"overall", totals},
      {"project", filter ? json(*filter) : json(nullptr)},
      {"projects", projects},
      {"timeSeries", std::move(series)},
  };
}

}  // namespace kestrun::stats
