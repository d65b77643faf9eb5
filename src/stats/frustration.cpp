/*
 * Runs two aggregate queries over the user's messages, one for the overall counts and one grouped
 * by model and provider, and builds the reply from them. Both share the same count columns, source
 * and optional time clause, so their numbers follow the same rules. Rows of one model are merged
 * across providers, sorted by first appearance and then written as JSON. The first database error
 * ends the work without a partial reply.
 */
#include "src/stats/frustration.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>
#include <vector>

#include "core/text/utf8.hpp"
#include "src/stats/dashboards.hpp"
#include "src/stats/reply_json.hpp"

namespace kestrun::stats {

namespace {

using nlohmann::json;

// The counts per message: a verdict (v.prose_hash present) decides through
// its probabilities and target; without one the lexical signals decide.
constexpr std::string_view kColumns = R"(COUNT(*) AS messages,
	COALESCE(SUM(v.prose_hash IS NOT NULL), 0) AS judged,
	COALESCE(SUM(CASE WHEN v.prose_hash IS NOT NULL THEN v.p_annoyed >= 0.5 ELSE u.yelling + u.profanity + u.anguish + u.negation + u.repetition + u.blame > 0 END), 0) AS annoyed,
	COALESCE(SUM(CASE WHEN v.prose_hash IS NOT NULL THEN v.p_annoyed >= 0.5 AND v.target = 'assistant' ELSE u.negation + u.repetition + u.blame > 0 END), 0) AS at_assistant,
	COALESCE(SUM(CASE WHEN v.prose_hash IS NOT NULL THEN v.p_annoyed >= 0.5 AND v.target = 'assistant' AND v.p_angry >= 0.5 ELSE u.negation + u.repetition + u.blame > 0 AND (u.profanity > 0 OR u.yelling > 0) END), 0) AS angry)";

// The left join keeps messages that have no verdict; their `v` columns are NULL, which is what the
// CASE expressions test. Messages with equal prose_hash share a verdict.
constexpr std::string_view kSource =
    "FROM user_messages u LEFT JOIN frustration_verdicts v ON v.prose_hash = u.prose_hash";

// One message can raise several counts. A verdict with p_annoyed 0.7, target 'assistant' and
// p_angry 0.4 adds to judged, annoyed and at_assistant, but not to angry. Without a verdict,
// yelling alone adds to annoyed only, since the signals for at_assistant are negation, repetition
// and blame.
struct Counts {
  double messages = 0, judged = 0, annoyed = 0, at_assistant = 0, angry = 0;

  Counts& operator+=(const Counts& o) {
    messages += o.messages;
    judged += o.judged;
    annoyed += o.annoyed;
    at_assistant += o.at_assistant;
    angry += o.angry;
    return *this;
  }
  json to_json() const {
    return {{"messages", json_number(messages)},
            {"judged", json_number(judged)},
            {"annoyed", json_number(annoyed)},
            {"atAssistant", json_number(at_assistant)},
            {"angry", json_number(angry)}};
  }
};

struct ModelRow {
  std::string model;
  double first_seen = 0;
  Counts counts;
};

// A column by name as a real: INTEGER converted, REAL as it is, else 0.
double real_or_zero(sqlite3_stmt* row, std::string_view name) {
  return real_at(row, find_column(row, name)).value_or(0);
}

// The names must match the aliases in kColumns: a column that is not found reads as 0 and raises
// no error.
Counts counts_of(sqlite3_stmt* row) {
  return Counts{real_or_zero(row, "messages"), real_or_zero(row, "judged"),
                real_or_zero(row, "annoyed"), real_or_zero(row, "at_assistant"),
                real_or_zero(row, "angry")};
}

// Unlike text_at, this lets SQLite convert a number to text; NULL or a missing column gives an
// empty string. Invalid UTF-8 is replaced so that the result can go into JSON.
std::string text_or_empty(sqlite3_stmt* row, std::string_view name) {
  auto i = find_column(row, name);
  if (!i || sqlite3_column_type(row, *i) == SQLITE_NULL) return {};
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, *i));
  if (!p) return {};
  return utf8_lossy(std::string_view(p, sqlite3_column_bytes(row, *i)));
}

// `since` bound to position 1 when the clause is there (`bounded`).
DbResult<Statement> prepare_bound(sqlite3* db, const std::string& sql, bool bounded,
                                  std::int64_t since) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return stmt;
  // `bounded` has to agree with the SQL text: the value is bound only when the clause brought its
  // `?`, as SQLite refuses a position that does not exist.
  if (bounded) {
    if (auto b = stmt->bind_int64(1, since); !b) return fail(std::move(b).error());
  }
  return stmt;
}

// A constant reply: no judging job is started or tracked here, so its counters stay 0 and its
// times null.
json idle_job() {
  return {{"concurrency", 0}, {"cost", 0},
          {"done", 0},        {"error", nullptr},
          {"failed", 0},      {"finishedAt", nullptr},
          {"judge", nullptr}, {"startedAt", nullptr},
          {"state", "idle"},  {"total", 0}};
}

}  // namespace

DbResult<nlohmann::json> stats_frustration(sqlite3* db, std::optional<std::int64_t> since) {
  const bool bounded = since.has_value() && *since > 0;
  const std::int64_t bound = bounded ? *since : 0;
  // This holds the only parameter of either query, which is why position 1 is right in both. It
  // must follow the WHERE conditions and come before GROUP BY.
  const std::string time_clause = bounded ? " AND u.timestamp >= ?" : "";

  Counts overall;
  {
    auto stmt = prepare_bound(db,
                              "SELECT " + std::string(kColumns) + " " + std::string(kSource) +
                                  " WHERE u.prose != ''" + time_clause,
                              bounded, bound);
    if (!stmt) return fail(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    // An aggregate without GROUP BY yields one row even when no message matches; COALESCE then
    // turns the empty sums into 0.
    if (*row) overall = counts_of(stmt->get());
  }

  std::vector<ModelRow> models;  // merged by model, in order of first appearance
  {
    // Messages without a model are left out here but are part of `overall`, so the per-model
    // counts can add up to less than the overall ones.
    auto stmt = prepare_bound(
        db,
        "SELECT u.model AS model, u.provider AS provider, MIN(u.timestamp) AS first_seen, " +
            std::string(kColumns) + " " + std::string(kSource) +
            " WHERE u.prose != '' AND u.model IS NOT NULL" + time_clause +
            " GROUP BY u.model, u.provider",
        bounded, bound);
    if (!stmt) return fail(std::move(stmt).error());
    while (true) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more).error());
      if (!*more) break;
      sqlite3_stmt* row = stmt->get();
      ModelRow r{text_or_empty(row, "model"), real_or_zero(row, "first_seen"), counts_of(row)};
      // For example, a model with 3 messages first seen at 200 through one provider and 5 first
      // seen at 100 through another becomes one entry with 8 messages, first seen at 100.
      auto it = std::find_if(models.begin(), models.end(),
                             [&](const ModelRow& m) { return m.model == r.model; });
      if (it == models.end()) {
        models.push_back(std::move(r));
        continue;
      }
      // One model reached through several providers is one entry.
      it->counts += r.counts;
      if (r.first_seen < it->first_seen) it->first_seen = r.first_seen;
    }
  }
  // Sorting has to wait until the merge is done, because merging can lower first_seen.
  // strong_order gives a total order for doubles, and the stable sort keeps ties in query order.
  std::stable_sort(models.begin(), models.end(), [](const ModelRow& a, const ModelRow& b) {
    return std::strong_order(a.first_seen, b.first_seen) < 0;
  });

  json by_model = json::array();
  for (const ModelRow& m : models) {
    json item = {{"key", m.model},
                 {"label", m.model},
                 {"modelClass", "unknown"},
                 {"family", nullptr},
                 {"revision", nullptr},
                 {"models", json::array({m.model})},
                 {"firstSeen", json_number(m.first_seen)}};
    // The two objects have no key in common, so the merge only adds the five counts to the entry.
    by_model.push_back(merge_json_objects(std::move(item), m.counts.to_json()));
  }
  return json{{"byModel", std::move(by_model)},
              {"job", idle_job()},
              {"judgeAvailable", false},
              {"overall", overall.to_json()}};
}

}  // namespace kestrun::stats
