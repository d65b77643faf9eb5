// Times stats_get paths against a floor: the same statement stepped with bare
// SQLite (every column read, no JSON), or the same session file read and split
// into lines. Prints microseconds per request and the ratio to the floor.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "src/stats/files.hpp"
#include "src/stats/stats.hpp"

using namespace kestrun::stats;

namespace {

// Averages over at least 700 ms of calls. The end is read again after the loop, so a call that
// overruns counts in full: two calls of 500 ms give 1,000 ms / 2 = 500,000 us.
template <class Fn>
double micros_per_call(Fn fn) {
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; ++i) fn();  // warm the page cache
  int n = 0;
  auto start = clock::now();
  while (clock::now() - start < std::chrono::milliseconds(700)) {
    fn();
    ++n;
  }
  return std::chrono::duration<double, std::micro>(clock::now() - start).count() / n;
}

// Results are added here and main's exit code depends on it, so the compiler cannot drop the
// measured work.
size_t sink = 0;

// Opens and prepares anew on each call, so the floor includes that cost. Asking for a column's
// byte count makes SQLite turn numbers into text, which is part of it too.
void sql_floor(const StatsPaths& paths, const char* sql) {
  auto db = open_db_readonly(paths.stats_db);
  if (!db) return;
  auto stmt = Statement::prepare(db->get(), sql);
  if (!stmt) return;
  sqlite3_stmt* s = stmt->get();
  while (sqlite3_step(s) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      sink += static_cast<size_t>(sqlite3_column_bytes(s, i)) + sqlite3_column_type(s, i);
    }
  }
}

void report(const char* name, double road, double floor) {
  std::printf("%-44s %9.1f us  floor %9.1f us  ratio %5.2f\n", name, road, floor, road / floor);
}

}  // namespace

int main() {
  const StatsPaths paths = stats_paths();
  {
    double floor = micros_per_call(
        [&] { sql_floor(paths, "SELECT * FROM messages ORDER BY timestamp DESC LIMIT 100"); });
    double road = micros_per_call([] { sink += stats_get("/api/stats/recent?limit=100")->size(); });
    report("/api/stats/recent?limit=100", road, floor);
  }
  {
    double floor = micros_per_call([&] {
      sql_floor(paths,
                "SELECT * FROM messages WHERE stop_reason = 'error' ORDER BY timestamp DESC "
                "LIMIT 100");
    });
    double road =
        micros_per_call([] { sink += stats_get("/api/stats/errors?range=all&limit=100")->size(); });
    report("/api/stats/errors?range=all&limit=100", road, floor);
  }
  {
    // The largest session file, its last entry.
    auto db = open_db_readonly(paths.stats_db);
    // Largest means most message rows, not most bytes. MAX(id) does more than break ties: SQLite
    // takes the bare columns entry_id and id from the row holding the maximum, so they name the
    // last entry.
    auto stmt = Statement::prepare(
        db->get(),
        "SELECT session_file, entry_id, id FROM messages WHERE session_file LIKE '%.jsonl' "
        "GROUP BY session_file ORDER BY COUNT(*) DESC, MAX(id) DESC LIMIT 1");
    if (!stmt || !stmt->step().value_or(false)) return 1;
    // The text belongs to the statement, so it is copied before being used in the lambdas.
    std::string file = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    std::string entry = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 1));
    std::string id = std::to_string(sqlite3_column_int64(stmt->get(), 2));
    double floor = micros_per_call([&] {
      auto bytes = read_file_bytes(file);
      if (!bytes) return;
      for (char c : *bytes) sink += c == '\n';
    });
    double road = micros_per_call(
        [&] { sink += stats_get("/api/session/entry?file=" + file + "&id=" + entry)->size(); });
    report("/api/session/entry (largest session)", road, floor);
    // Looks the same entry up by row id and is set against the same floor, so the two ratios
    // compare directly.
    double detail = micros_per_call([&] { sink += stats_get("/api/request/" + id)->size(); });
    report("/api/request/<id> (same file)", detail, floor);
  }
  return sink == 42 ? 1 : 0;
}
