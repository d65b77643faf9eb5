/*
 * Writes SQLite result rows as JSON object text without building JSON values. Columns are read
 * into cells by position, and a layout then appends the cells under their keys, whose order is
 * sorted once at construction. Text cells point into SQLite's own memory, so they must be written
 * before the statement steps on or is reset.
 */
#include "src/stats/reply_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>

#include "src/stats/db.hpp"
#include "src/stats/reply_json.hpp"

namespace kestrun::stats {

namespace {

void append_integer(std::string& out, std::int64_t v) {
  // The longest 64-bit integer, the minimum with its sign, takes 20 characters, so the conversion
  // fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

Cell column_cell(sqlite3_stmt* row, std::optional<int> index) {
  if (!index) return {};
  const int i = *index;
  switch (sqlite3_column_type(row, i)) {
    case SQLITE_INTEGER:
      return Cell{Cell::Kind::integer, sqlite3_column_int64(row, i), 0, {}};
    case SQLITE_FLOAT:
      return Cell::number(sqlite3_column_double(row, i));
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
      const int n = sqlite3_column_bytes(row, i);
      return Cell::string(std::string_view(p ? p : "", p ? static_cast<size_t>(n) : 0));
    }
    default:
      return {};
  }
}

// Numeric text is not converted: a TEXT column holding "12" counts as 0, as NULL does.
double column_number(sqlite3_stmt* row, std::optional<int> index) {
  if (!index) return 0;
  const int t = sqlite3_column_type(row, *index);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT ? sqlite3_column_double(row, *index) : 0;
}

std::optional<std::string_view> column_text(sqlite3_stmt* row, std::optional<int> index) {
  if (!index || sqlite3_column_type(row, *index) != SQLITE_TEXT) return std::nullopt;
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, *index));
  return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(row, *index)));
}

void append_cell(std::string& out, const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::null:
      out += "null";
      return;
    case Cell::Kind::integer:
      append_integer(out, cell.integer);
      return;
    case Cell::Kind::real:
      append_reply_number(out, cell.real);
      return;
    case Cell::Kind::text:
      append_reply_string(out, cell.text);
      return;
  }
}

// Must run before operator[], since index_ stays empty until then. Calling it for each row is
// cheap, because a repeated statement pointer returns at once.
void ColumnIndex::bind(sqlite3_stmt* row) {
  if (row == stmt_) return;
  index_.resize(names_.size());
  for (std::size_t k = 0; k < names_.size(); ++k) index_[k] = find_column(row, names_[k]);
  stmt_ = row;
}

ObjectLayout::ObjectLayout(std::vector<std::string_view> keys)
    : keys_(std::move(keys)), order_(keys_.size()) {
  // order_ holds key positions, not keys: for keys "b", "a" it becomes 1, 0, so write() emits
  // cells[1] first while callers keep their own order.
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  // std::string_view compares as unsigned bytes, the order of reply keys.
  std::stable_sort(order_.begin(), order_.end(),
                   [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
}

void ObjectLayout::write(std::string& out, const Cell* cells) const {
  out.push_back('{');
  bool first = true;
  for (std::size_t k : order_) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    // Keys go out unescaped, so they must not hold quotes, backslashes or control characters.
    out.append(keys_[k]);
    out += "\":";
    append_cell(out, cells[k]);
  }
  out.push_back('}');
}

}  // namespace kestrun::stats
