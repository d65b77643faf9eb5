// Result rows written straight into reply text. A dashboard reply can hold
// tens of thousands of row objects; building each as a JSON value (a map per
// row, a string per key) and serializing it afterwards cost more than the
// query itself. The text is the same as reply_text of the JSON value would be:
// keys in byte order, numbers by json_number, strings escaped alike.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrun::stats {

// One value of a row object, borrowed from the current row.
struct Cell {
  enum class Kind { null, integer, real, text };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;

  static Cell number(double x) { return Cell{Kind::real, 0, x, {}}; }
  static Cell string(std::string_view s) { return Cell{Kind::text, 0, 0, s}; }
};

// The column_json value of column `index` (none: null): NULL and BLOB null,
// INTEGER the integer, REAL by json_number, TEXT the text.
Cell column_cell(sqlite3_stmt* row, std::optional<int> index);

// The column read as a number (INTEGER or REAL; anything else, or no column, 0).
double column_number(sqlite3_stmt* row, std::optional<int> index);

// The column's text when it holds TEXT.
std::optional<std::string_view> column_text(sqlite3_stmt* row, std::optional<int> index);

// A cell as reply text.
void append_cell(std::string& out, const Cell& cell);

// Result column positions by name (ASCII case ignored), found again only when
// the statement changes.
class ColumnIndex {
 public:
  explicit ColumnIndex(std::initializer_list<std::string_view> names) : names_(names) {}
  explicit ColumnIndex(std::vector<std::string_view> names) : names_(std::move(names)) {}
  void bind(sqlite3_stmt* row);
  std::optional<int> operator[](std::size_t k) const { return index_[k]; }

 private:
  std::vector<std::string_view> names_;
  std::vector<std::optional<int>> index_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The keys of one kind of row object, written in byte order whatever order
// the cells are given in.
class ObjectLayout {
 public:
  explicit ObjectLayout(std::initializer_list<std::string_view> keys)
      : ObjectLayout(std::vector<std::string_view>(keys)) {}
  explicit ObjectLayout(std::vector<std::string_view> keys);
  std::size_t size() const { return keys_.size(); }
  // `cells` holds one cell per key, in the order the keys were given.
  void write(std::string& out, const Cell* cells) const;

 private:
  std::vector<std::string_view> keys_;
  std::vector<std::size_t> order_;
};

}  // namespace kestrun::stats
