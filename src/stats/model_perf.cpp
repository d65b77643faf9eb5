/*
 * Loads the agent's performance counters from its SQLite database and renders them as JSON text.
 * The command entry takes the path from the stats paths and hands it to the reader, which looks
 * for the file, then for the table, and then runs the query. Each row's stored types are checked
 * before it becomes an item, so a damaged value ends as an error and not as a silent zero. The
 * JSON writer is separate and works on a finished list.
 */
#include "src/stats/model_perf.hpp"

#include <sys/stat.h>

#include <cmath>

#include "core/text/utf8.hpp"
#include "src/stats/db.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/stats.hpp"

namespace kestrun::stats::modelperf {

namespace {

using stats::DbError;
using stats::Statement;

// Indexed by result column for the error texts, so the order has to match the SELECT list in
// read_model_perf.
constexpr const char* kColumnNames[] = {"model_key",    "samples", "output_tokens", "gen_ms",
                                        "ttft_samples", "ttft_ms", "updated_at"};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Text in column 1 gives "HTTP 500: Invalid column type Text at index: 1, name: samples". `index`
// must be 0 to 6, since it also picks the name.
std::string bad_column(int index, int type) {
  return "HTTP 500: Invalid column type " + std::string(storage_class_name(type)) +
         " at index: " + std::to_string(index) + ", name: " + kColumnNames[index];
}

// A numeric column read as a real: INTEGER converted, REAL as it is.
Result<double, std::string> real_at(sqlite3_stmt* row, int index) {
  int type = sqlite3_column_type(row, index);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return fail(bad_column(index, type));
  return sqlite3_column_double(row, index);
}

Result<ModelPerfItem, std::string> read_item(sqlite3_stmt* row) {
  ModelPerfItem item;
  int type = sqlite3_column_type(row, 0);
  if (type != SQLITE_TEXT) return fail(bad_column(0, type));
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
  // The byte count is asked after sqlite3_column_text, so it is the length of the UTF-8 form, and
  // a key with a NUL inside keeps its full length.
  std::string_view key(text ? text : "", text ? sqlite3_column_bytes(row, 0) : 0);
  if (!utf8_valid(key))
    return fail(std::string("HTTP 500: invalid UTF-8 at index: 0, name: model_key"));
  item.key = std::string(key);
  double* reals[] = {&item.samples, &item.output_tokens, &item.gen_ms, &item.ttft_samples,
                     &item.ttft_ms};
  // Columns 1 to 5 fill reals[0] to reals[4], so this array follows the order of the SELECT list.
  for (int i = 1; i <= 5; ++i) {
    auto value = real_at(row, i);
    if (!value) return fail(std::move(value).error());
    *reals[i - 1] = *value;
  }
  type = sqlite3_column_type(row, 6);
  // The time must be stored as INTEGER; a REAL, which the counters accept, fails the read here.
  if (type != SQLITE_INTEGER) return fail(bad_column(6, type));
  item.updated_at = sqlite3_column_int64(row, 6);
  return item;
}

std::string db_error(const DbError& e) {
  return "HTTP 500: " + e.message;
}

}  // namespace

Result<std::vector<ModelPerfItem>, std::string> read_model_perf(
    const std::filesystem::path& agent_db) {
  // No agent.db (or none that can be examined) means the agent never
  // recorded any samples.
  struct stat st {};
  // c_str() ends at the first NUL, so a path with one inside would make stat examine a different,
  // shorter path.
  if (agent_db.native().find('\0') != std::string::npos || ::stat(agent_db.c_str(), &st) != 0) {
    return std::vector<ModelPerfItem>{};
  }
  auto db = stats::open_db_readonly(agent_db);
  // The open error is passed on unchanged, while statement errors get their prefix from db_error.
  if (!db) return fail(std::move(db).error());

  {
    // Without this check a missing table would make the main SELECT fail to prepare, giving an
    // error in place of an empty list. A view of that name does not count.
    auto probe = Statement::prepare(
        db->get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'model_perf'");
    if (!probe) return fail(db_error(probe.error()));
    auto row = probe->step();
    if (!row) return fail(db_error(row.error()));
    if (!*row) return std::vector<ModelPerfItem>{};
  }

  auto stmt = Statement::prepare(db->get(),
                                 "SELECT model_key, samples, output_tokens, gen_ms, ttft_samples, "
                                 "ttft_ms, updated_at FROM model_perf WHERE model_key IS NOT NULL");
  if (!stmt) return fail(db_error(stmt.error()));
  std::vector<ModelPerfItem> items;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(db_error(more.error()));
    if (!*more) break;
    auto item = read_item(stmt->get());
    if (!item) return fail(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string model_perf_json_text(const std::vector<ModelPerfItem>& items) {
  auto real = [](std::string& out, double x) {
    // JSON has no form for NaN or infinity.
    out += std::isfinite(x) ? stats::format_real(x) : "null";
  };
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    const ModelPerfItem& item = items[i];
    if (i) out.push_back(',');
    out += "{\"key\":";
    stats::append_reply_text(out, item.key);
    out += ",\"samples\":";
    real(out, item.samples);
    out += ",\"outputTokens\":";
    real(out, item.output_tokens);
    out += ",\"genMs\":";
    real(out, item.gen_ms);
    out += ",\"ttftSamples\":";
    real(out, item.ttft_samples);
    out += ",\"ttftMs\":";
    real(out, item.ttft_ms);
    out += ",\"updatedAt\":" + std::to_string(item.updated_at) + "}";
  }
  out.push_back(']');
  return out;
}

CmdResult<std::vector<ModelPerfItem>> model_perf_list() {
  auto items = read_model_perf(stats::stats_paths().agent_db);
  if (!items) return fail(CommandError(std::move(items).error()));
  return std::move(items).value();
}

}  // namespace kestrun::stats::modelperf
