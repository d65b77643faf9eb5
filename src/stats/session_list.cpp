/*
 * Builds the session list by reconciling two sources: per-session rows from the statistics
 * database and the session files found on disk. stats_sessions reads the database rows first and
 * folds them into a SessionList, which charges sub-agent rows to their parent session. It then
 * merges the newest disk files into the same list, matching on path text, so a session without a
 * database row still appears. The result is sorted by last activity and cut to size before the
 * start of the session files is read for titles and working folders. The filter and the caller's
 * limit come last. Database errors end the request, while unreadable folders and files merely
 * contribute less.
 */
#include "src/stats/session_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/stats/db.hpp"
#include "src/stats/real_order.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"

namespace kestrun::stats {

bool is_session_name(std::string_view name) {
  return name.ends_with(".jsonl") || name.ends_with(".jsonl.gz");
}

double mtime_ms_of(const struct ::timespec& t) {
  if (t.tv_sec < 0) return 0;
  // The nanoseconds stay as a fraction, so files changed within the same millisecond can still be
  // ordered: 1 s and 500,000 ns give 1000.5.
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1'000'000.0;
}

// --- Files on disk -------------------------------------------------------------

namespace {

// "2025-01-15T10-30-45-123Z_…" gives its start time.
std::optional<double> started_from_name(std::string_view n) {
  // The fixed positions of the separators are checked before the slices below rely on them; the 25
  // characters include the underscore at index 24. Whether the digits form a real date is left to
  // parse_iso_timestamp.
  if (n.size() < 25 || n[10] != 'T' || n[13] != '-' || n[16] != '-' || n[19] != '-' ||
      n[23] != 'Z' || n[24] != '_') {
    return std::nullopt;
  }
  // File names carry dashes where ISO time has colons and a dot, so the text is rebuilt:
  // "2025-01-15T10-30-45-123Z_x" becomes "2025-01-15T10:30:45.123Z".
  std::string iso;
  iso.reserve(24);
  iso.append(n.substr(0, 13)).append(":").append(n.substr(14, 2)).append(":");
  iso.append(n.substr(17, 2)).append(".").append(n.substr(20, 3)).append("Z");
  return parse_iso_timestamp(iso);
}

}  // namespace

std::vector<SessionFileInfo> scan_session_files(const fs::path& sessions_dir) {
  std::vector<SessionFileInfo> out;
  std::error_code ec;
  fs::directory_iterator top(sessions_dir, ec);
  if (ec) return out;
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    const fs::path project = top->path();
    std::error_code sub_ec;
    fs::directory_iterator files(project, sub_ec);
    if (sub_ec) continue;  // a plain file, a broken link, no permission
    for (; files != fs::directory_iterator(); files.increment(sub_ec)) {
      if (sub_ec) break;
      const fs::path& file = files->path();
      std::string name = utf8_lossy(file.filename().native());
      if (!is_session_name(name)) continue;
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) continue;
      SessionFileInfo info;
      // This text is the key merge_file looks up among the session paths from the database, so
      // both sides must spell a path the same way for a session to be recognised as one.
      info.path = utf8_lossy((sessions_dir / project.filename() / file.filename()).native());
      info.modified_ms = mtime_ms_of(st.st_mtim);
      info.started_ms = started_from_name(name).value_or(info.modified_ms);
      out.push_back(std::move(info));
    }
  }
  // The arguments are swapped to put the newest first. stats_sessions depends on this order when
  // it truncates the list.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return total_order_less(b.modified_ms, a.modified_ms);
  });
  return out;
}

std::optional<std::vector<std::string>> components_below(const fs::path& base,
                                                         const fs::path& path) {
  // Repeated or trailing slashes and "." components must not affect the match, so both sides pass
  // over them before each comparison.
  auto skip = [](const fs::path& c) { return c.empty() || c.native() == "."; };
  auto b = base.begin(), p = path.begin();
  while (true) {
    while (b != base.end() && skip(*b)) ++b;
    while (p != path.end() && skip(*p)) ++p;
    if (b == base.end()) break;
    // Whole components are compared as text, so "/data/sessions2" is not below "/data/sessions".
    // Nothing is resolved on disk: links and ".." count as plain names.
    if (p == path.end() || b->native() != p->native()) return std::nullopt;
    ++b;
    ++p;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!skip(*p)) rest.push_back(p->native());
  }
  return rest;
}

std::string folder_from_session_dir(const fs::path& sessions_dir, std::string_view file) {
  auto parts = components_below(sessions_dir, fs::path(std::string(file)));
  // A path outside the sessions folder, or the folder itself, leaves the name empty, and the
  // result is then empty too.
  std::string name = parts && !parts->empty() ? utf8_lossy(parts->front()) : std::string();
  std::string_view rest = name;
  std::string out;
  if (rest.starts_with("--")) {
    out = "/";
    rest.remove_prefix(2);
  }
  // Pairs of dashes are consumed from the left and a single dash is kept, so "--srv--my-app" gives
  // "/srv/my-app". A name without the leading pair gives a relative path.
  for (size_t i = 0; i < rest.size();) {
    if (rest.compare(i, 2, "--") == 0) {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(rest[i++]);
    }
  }
  return out;
}

// --- Heads ---------------------------------------------------------------------

namespace {

constexpr size_t kHeadBytes = 4096;

// Up to `limit` bytes from `fd`, gunzipped when `gzip`; reading stops quietly
// at the first failure.
std::string read_head(int fd, bool gzip, size_t limit) {
  std::string out;
  // Plain bytes are read into a buffer as large as the limit, so the shrinking read size below
  // fits in it. Compressed input has its own block size, because its length says nothing about how
  // much text comes out.
  std::vector<char> in(gzip ? 32 * 1024 : limit);
  if (!gzip) {
    while (out.size() < limit) {
      ssize_t n = ::read(fd, in.data(), limit - out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(in.data(), static_cast<size_t>(n));
    }
    return out;
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return out;
  // zlib writes straight into the string, so it gets its full size first and is trimmed once the
  // unused room is known.
  out.resize(limit);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(limit);
  bool done = false;
  while (!done && zs.avail_out > 0) {
    ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(n);
    // One block of input may need several inflate calls. The loop ends when the block is used up
    // or the output is full, whichever comes first.
    while (zs.avail_in > 0 && zs.avail_out > 0) {
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK) {
        done = true;  // end of the member, or damaged data: keep what came out
        break;
      }
    }
  }
  // What zlib left unused is cut off: with a limit of 4096 and 1000 bytes still available, 3096
  // remain. Damaged input therefore still yields the text decoded before the damage.
  out.resize(limit - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

SessionHead peek_session_head(std::string_view file) {
  SessionHead head;
  std::string path(file);
  // open() stops at the first NUL, so a path containing one would name a different file from the
  // text given.
  if (path.find('\0') != std::string::npos) return head;
  // Never waits on a FIFO under a session's name; only regular files count.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return head;
  struct stat st {};
  // The check is made on the open descriptor rather than the path, so the file examined is the one
  // that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return head;
  }
  std::string bytes = read_head(fd, file.ends_with(".gz"), kHeadBytes);
  ::close(fd);

  // The byte limit can fall inside a multi-byte character. Replacing broken sequences keeps the
  // text valid UTF-8 for the JSON parser.
  const std::string text = utf8_lossy(bytes);
  std::string_view rest = text;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    // Lines nested too deeply are not parsed and become null. Together with lines that fail to
    // parse, including a last one cut off by the byte limit, they are dropped by the object test
    // below.
    auto value = depth_within(piece, kMaxJsonDepth)
                     ? nlohmann::json::parse(piece, nullptr, /*allow_exceptions=*/false)
                     : nlohmann::json();
    if (value.is_object()) {
      auto type = string_member(value, "type");
      if (type == "title") {
        // Later title lines replace earlier ones, but one whose title is not a string leaves the
        // previous title in place.
        if (auto t = string_member(value, "title")) head.title = std::move(t);
      } else if (type == "session") {
        // The session line's own title is a fallback for when no title line came before it.
        // Reading stops here, so title lines further down have no effect.
        if (!head.title) head.title = string_member(value, "title");
        head.cwd = string_member(value, "cwd");
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return head;
}

// --- The session list ------------------------------------------------------------

namespace {

// With more dirty sessions than this, stats_sessions uses the stored rollups as they stand instead
// of recomputing from raw rows.
constexpr int kDirtyRecomputeMax = 512;
constexpr size_t kMaxDiskFiles = 300;
// This bounds both the reply and the number of session files opened for their heads.
constexpr size_t kMaxItems = 300;

// Shared by the outer query and the rollup branch. UNION ALL pairs columns by position, so
// recompute_select must list its columns in this same order.
constexpr const char* kColumns =
    "session_file, requests, started_at, ended_at, total_tokens, cost_total, unpriced, models, "
    "tool_calls";

// Recreates one rollup row per session file from its messages. Tool calls are counted in a
// subquery because joining that table would repeat message rows and inflate the sums. GROUP_CONCAT
// separates the models with commas, which is what fold_row splits on.
std::string recompute_select() {
  const char* items[] = {
      "m.session_file AS session_file",
      "COUNT(*) AS requests",
      "MIN(m.timestamp) AS started_at",
      "MAX(m.timestamp + COALESCE(m.duration, 0)) AS ended_at",
      "SUM(m.total_tokens) AS total_tokens",
      "TOTAL(m.cost_total) AS cost_total",
      "SUM(CASE WHEN m.total_tokens > 0 AND m.cost_total = 0\n\t\t\tAND (m.provider = 'xai-oauth' "
      "OR m.cost_unpriced = 1) THEN 1 ELSE 0 END) AS unpriced",
      "GROUP_CONCAT(DISTINCT m.model) AS models",
      "(SELECT COUNT(*) FROM tool_calls tc WHERE tc.session_file = m.session_file) AS tool_calls",
  };
  std::string out;
  bool first = true;
  for (const char* item : items) {
    if (!first) out += ",";
    first = false;
    out += "\n\t\t";
    out += item;
  }
  return out;
}

// The session query: stored rollups (minus the dirty files while few enough
// are dirty) plus the dirty files recomputed from the raw rows.
std::string session_sql(bool recompute) {
  std::string rollup = std::string("SELECT ") + kColumns + " FROM session_rollup ";
  // Dirty files are left out here because the second branch supplies them; otherwise they would
  // arrive twice and fold_row would add their numbers twice.
  if (recompute) rollup += "WHERE session_file NOT IN (SELECT session_file FROM session_dirty)";
  std::string parts = rollup;
  if (recompute) {
    // The inner join means a dirty file with no messages gives no row at all, rather than a row of
    // zeros.
    parts += " UNION ALL SELECT " + recompute_select() +
             " FROM session_dirty d JOIN messages m ON m.session_file = d.session_file GROUP BY "
             "m.session_file";
  }
  return std::string("SELECT ") + kColumns + " FROM (" + parts + ")";
}

// One result row of session_sql, with numbers held as doubles and missing ones read as 0.
struct RollupRow {
  std::optional<std::string> session_file;
  double requests = 0, started_at = 0, ended_at = 0, total_tokens = 0, cost_total = 0, unpriced = 0,
         tool_calls = 0;
  std::optional<std::string> models;
};

double number_at(sqlite3_stmt* s, std::optional<int> col) {
  return real_at(s, col).value_or(0);
}

// One session of the reply, summed over its own row and those of its sub-agents. Models are a set,
// so a name used by several rows appears once and the reply lists the names in sorted order.
struct Item {
  std::string file;
  std::string folder;
  std::optional<std::string> title;
  double started_at = 0, ended_at = 0;
  double requests = 0, tool_calls = 0, subagents = 0, total_tokens = 0, cost_total = 0,
         unpriced = 0;
  std::set<std::string> models;
};

nlohmann::json item_json(const Item& it) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& m : it.models) models.push_back(m);
  return nlohmann::json{
      {"file", it.file},
      {"folder", it.folder},
      {"title", it.title ? nlohmann::json(*it.title) : nlohmann::json(nullptr)},
      {"startedAt", json_number(it.started_at)},
      {"endedAt", json_number(it.ended_at)},
      {"requests", json_number(it.requests)},
      {"toolCalls", json_number(it.tool_calls)},
      {"subagents", json_number(it.subagents)},
      {"totalTokens", json_number(it.total_tokens)},
      {"costTotal", json_number(it.cost_total)},
      {"unpricedRequests", json_number(it.unpriced)},
      {"models", std::move(models)},
  };
}

// The last component of a path text, or the empty text.
std::string last_component(const std::string& file) {
  fs::path p(file);
  std::string last;
  for (const auto& c : p) {
    // A trailing slash yields an empty component, so the name before it is kept: "/s/p/a.jsonl/"
    // still gives "a.jsonl".
    if (c.empty() || c.native() == "." || c == p.root_path()) continue;
    last = c.native();
  }
  return last == ".." ? std::string() : last;
}

// Collects sessions under their path text. Items stay in insertion order in a vector, with index_
// mapping a path to its position, so items_ must not be reordered or shortened while the list is
// in use. Database rows are folded before files are merged, and take ends its use.
class SessionList {
 public:
  explicit SessionList(const fs::path& sessions_dir) : sessions_dir_(sessions_dir) {}

  void fold_row(const RollupRow& row) {
    if (!row.session_file) return;
    auto parts = components_below(sessions_dir_, fs::path(*row.session_file));
    // A session file needs at least a project folder and a name below the sessions folder; other
    // rows are ignored.
    if (!parts || parts->size() < 2) return;
    std::string key;
    bool subagent = false;
    if (parts->size() == 2) {
      key = *row.session_file;
    } else {
      // With more than two components the second one names the parent: "proj/abc/sub.jsonl" counts
      // for "proj/abc.jsonl". Deeper levels are charged to that same session.
      key = parent_key((*parts)[0], (*parts)[1]);
      subagent = true;
    }
    // The times are passed in so that a new item starts from this row's values. Starting from 0
    // would make the minimum below stay at 0.
    Item& item = item_for(key, row.started_at, row.ended_at);
    item.requests += row.requests;
    item.tool_calls += row.tool_calls;
    if (subagent) item.subagents += 1;
    item.started_at = nan_min(item.started_at, row.started_at);
    item.ended_at = nan_max(item.ended_at, row.ended_at);
    item.total_tokens += row.total_tokens;
    item.cost_total += row.cost_total;
    item.unpriced += row.unpriced;
    if (row.models) {
      // Splits the comma-separated names and skips empty pieces. The piece after the last comma is
      // stored before the loop ends.
      std::string_view rest = *row.models;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) item.models.emplace(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  void merge_file(const SessionFileInfo& f) {
    auto it = index_.find(f.path);
    if (it != index_.end()) {
      Item& item = items_[it->second];
      // For a known session the file adds only a possibly later end; counts, costs and the start
      // remain those from the database.
      item.ended_at = nan_max(item.ended_at, f.modified_ms);
      return;
    }
    // A file without a database row becomes a session with zero counts, running from its start
    // time to its last modification.
    item_for(f.path, f.started_ms, f.modified_ms);
  }

  // Moves the items out and leaves index_ pointing at positions that are gone, so the list must
  // not be used afterwards.
  std::vector<Item> take() { return std::move(items_); }

 private:
  // A sub-agent's row counts for the parent session: <project>/<stem>.jsonl,
  // or the compressed parent when only that one exists.
  std::string parent_key(const std::string& project, const std::string& stem) {
    const fs::path plain = sessions_dir_ / project / (stem + ".jsonl");
    std::string key = utf8_lossy(plain.native());
    // The choice is remembered, so a parent with many sub-agents costs at most two existence
    // checks.
    auto cached = parent_keys_.find(key);
    if (cached != parent_keys_.end()) return cached->second;
    std::string chosen = key;
    std::error_code ec;
    fs::path gz = plain;
    gz += ".gz";
    // The compressed name is chosen only when the plain file is absent. If neither is found, the
    // plain name stands and the sub-agents' numbers are still listed.
    if (!fs::exists(plain, ec) && fs::exists(gz, ec)) chosen = utf8_lossy(gz.native());
    parent_keys_.emplace(key, chosen);
    return chosen;
  }

  Item& item_for(const std::string& key, double started_at, double ended_at) {
    // The current size is the position the new item will take, so the index entry is right once
    // the item is appended below.
    auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (inserted) {
      Item item;
      item.file = key;
      item.folder = folder_from_session_dir(sessions_dir_, key);
      item.started_at = started_at;
      item.ended_at = ended_at;
      items_.push_back(std::move(item));
    }
    // The reference is good until the next insertion, which may move the vector's storage.
    return items_[it->second];
  }

  fs::path sessions_dir_;
  std::vector<Item> items_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, std::string> parent_keys_;
};

}  // namespace

Result<nlohmann::json, std::string> stats_sessions(sqlite3* db, const fs::path& sessions_dir,
                                                   std::uint64_t limit,
                                                   const std::optional<std::string>& q) {
  bool recompute = false;
  {
    // The inner LIMIT stops at 513 rows, so a very large dirty table is not counted in full. 512
    // dirty rows still allow recomputing; 513 do not.
    auto probe = Statement::prepare(db, "SELECT COUNT(*) <= " + std::to_string(kDirtyRecomputeMax) +
                                            " FROM (SELECT 1 FROM session_dirty LIMIT " +
                                            std::to_string(kDirtyRecomputeMax + 1) + ")");
    if (!probe) return fail(db_error_text(probe.error()));
    auto row = probe->step();
    if (!row) return fail(db_error_text(row.error()));
    recompute = *row && sqlite3_column_int64(probe->get(), 0) != 0;
  }

  SessionList list(sessions_dir);
  {
    auto stmt = Statement::prepare(db, session_sql(recompute));
    if (!stmt) return fail(db_error_text(stmt.error()));
    sqlite3_stmt* s = stmt->get();
    const auto c_file = find_column(s, "session_file"), c_requests = find_column(s, "requests"),
               c_started = find_column(s, "started_at"), c_ended = find_column(s, "ended_at"),
               c_tokens = find_column(s, "total_tokens"), c_cost = find_column(s, "cost_total"),
               c_unpriced = find_column(s, "unpriced"), c_models = find_column(s, "models"),
               c_tools = find_column(s, "tool_calls");
    while (true) {
      auto more = stmt->step();
      // An error partway through discards the rows already folded, so a partial list is not passed
      // off as complete.
      if (!more) return fail(db_error_text(more.error()));
      if (!*more) break;
      RollupRow row;
      row.session_file = text_at(s, c_file);
      row.requests = number_at(s, c_requests);
      row.started_at = number_at(s, c_started);
      row.ended_at = number_at(s, c_ended);
      row.total_tokens = number_at(s, c_tokens);
      row.cost_total = number_at(s, c_cost);
      row.unpriced = number_at(s, c_unpriced);
      row.models = text_at(s, c_models);
      row.tool_calls = number_at(s, c_tools);
      list.fold_row(row);
    }
  }

  auto files = scan_session_files(sessions_dir);
  // The scan returns the newest first, so the files dropped here are the oldest.
  if (files.size() > kMaxDiskFiles) files.resize(kMaxDiskFiles);
  for (const auto& f : files) list.merge_file(f);

  std::vector<Item> items = list.take();
  // Sorting waits until both sources are in, because a file's modification time can move a
  // session's end forward.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return total_order_less(b.ended_at, a.ended_at);
  });
  // The cut comes before the heads are read and before the filter, so a search covers these
  // sessions and not older ones.
  if (items.size() > kMaxItems) items.resize(kMaxItems);

  for (Item& item : items) {
    SessionHead head = peek_session_head(item.file);
    item.title = std::move(head.title);
    // The working folder recorded in the file takes precedence over the one derived from the
    // project folder's name.
    if (head.cwd) item.folder = std::move(*head.cwd);
  }

  std::string filter;
  // A query made up of spaces trims to nothing and then filters nothing.
  if (q) filter = to_lower_full(trim_unicode_space(utf8_lossy(*q)));

  nlohmann::json reply = nlohmann::json::array();
  // Zero needs its own exit: the loop tests the size after adding an item and would otherwise
  // return one.
  if (limit == 0) return reply;
  for (const Item& item : items) {
    if (!filter.empty()) {
      // A session passes when the text occurs in its title, its folder or its file name. Both
      // sides are lowercased, so case does not matter.
      bool pass = to_lower_full(item.title.value_or("")).find(filter) != std::string::npos ||
                  to_lower_full(item.folder).find(filter) != std::string::npos ||
                  to_lower_full(last_component(item.file)).find(filter) != std::string::npos;
      if (!pass) continue;
    }
    reply.push_back(item_json(item));
    if (reply.size() >= limit) break;
  }
  return reply;
}

}  // namespace kestrun::stats
