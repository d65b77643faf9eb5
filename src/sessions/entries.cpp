// The entry lines of the conversation tree: each line read as an entry (id,
// parent, active leaf, type) and an entry's value turned into the message the
// interface shows.
#include <cmath>
#include <limits>

#include <simdjson.h>

#include "src/sessions/entry_lines.hpp"
#include "src/sessions/line_json.hpp"
#include "src/sessions/sessions.hpp"
#include "src/sessions/shared_parser.hpp"

namespace kestrun::sessions {

namespace {

// Entries of other types are still returned, but with no type and no line: their id and parent are
// kept as links of the tree.
bool is_displayable(std::string_view type) {
  return type == "message" || type == "compaction" || type == "custom_message" ||
         type == "branch_summary" || type == "model_change" || type == "thinking_level_change";
}

// Model and thinking-level changes keep their text in both modes because latest_entry_field()
// reads the value out of the line later.
bool keeps_line(KeepLine keep, std::string_view type) {
  return keep == KeepLine::Always || type == "model_change" || type == "thinking_level_change";
}

// The counterpart of entry_from_object() for lines that had to go through the slower parser. Both
// must decide alike, or one large integer in a line would change what entry it makes.
std::optional<SessionEntry> entry_from_json(const json& doc, std::string_view line, KeepLine keep) {
  if (!doc.is_object()) return std::nullopt;
  auto get = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* type = get("type");
  if (type && type->is_string() && (*type == "title" || *type == "session")) return std::nullopt;
  const json* id = get("id");
  // A string id is the one field an entry can't do without; a parentId that is not a string merely
  // counts as absent.
  if (!id || !id->is_string()) return std::nullopt;
  SessionEntry e;
  e.id = id->get<std::string>();
  if (const json* p = get("parentId"); p && p->is_string()) e.parent_id = p->get<std::string>();
  const json* leaf = get("activeLeafId");
  // Three cases: without the key the entry is its own leaf, a string names the leaf, and null or
  // another type leaves the field untouched. So {"id":"a"} gives leaf "a", while adding
  // "activeLeafId":null gives none.
  if (!leaf) {
    e.active_leaf_id = e.id;
  } else if (leaf->is_string()) {
    e.active_leaf_id = leaf->get<std::string>();
  }
  if (type && type->is_string() && is_displayable(type->get_ref<const std::string&>())) {
    e.type = type->get<std::string>();
    if (keeps_line(keep, *e.type)) e.line = std::string(line);
  }
  return e;
}

// The last string value of `key` in the line's object, if any.
std::optional<std::string> string_field(std::string_view line, std::string_view key) {
  auto value = parse_line_value(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(std::string(key));
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Halves round away from zero: 1500 gives 2, 1499 gives 1.
int64_t round_thousands(const json& v) {
  double d = v.get<double>() / 1000.0;
  double r = std::round(d);
  // NaN fails both comparisons below, so it is answered first. As a double the upper bound is
  // 2^63, one more than int64_t holds, hence >=: casting a value outside the range is undefined.
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

}  // namespace

std::optional<json> parse_line_value(std::string_view line) {
  simdjson::dom::element doc;
  // The last argument lets simdjson copy the line into a padded buffer, since it may read past the
  // end of its input. The result lives in the parser until the next parse, so it is converted
  // before returning.
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (!err) return to_nlohmann(doc);
  // Only errors that number_fallback() accepts earn a second parse; other malformed lines end
  // here.
  if (!number_fallback(err)) return std::nullopt;
  return parse_json_bounded(line);
}

// Walks the fields once instead of looking them up, because simdjson's lookup returns the first of
// two equal keys while the nlohmann form holds the last. Here later fields overwrite earlier ones,
// so both routes agree.
std::optional<SessionEntry> entry_from_object(simdjson::dom::object obj, std::string_view line,
                                              KeepLine keep) {
  std::optional<std::string_view> type;
  std::optional<simdjson::dom::element> id, parent, leaf;
  for (auto field : obj) {
    // A later type that is not a string clears the earlier one: "title" followed by 5 leaves no
    // type, and the line is then not skipped as a title.
    if (field.key == "type") {
      type = field.value.is_string() ? std::optional(std::string_view(field.value)) : std::nullopt;
    } else if (field.key == "id") {
      id = field.value;
    } else if (field.key == "parentId") {
      parent = field.value;
    } else if (field.key == "activeLeafId") {
      leaf = field.value;
    }
  }
  if (type && (*type == "title" || *type == "session")) return std::nullopt;
  if (!id || !id->is_string()) return std::nullopt;
  SessionEntry e;
  // Copied, as are the other strings kept, because the view points into parser memory that the
  // next parse reuses.
  e.id = std::string(std::string_view(*id));
  if (parent && parent->is_string()) e.parent_id = std::string(std::string_view(*parent));
  if (!leaf) {
    e.active_leaf_id = e.id;
  } else if (leaf->is_string()) {
    e.active_leaf_id = std::string(std::string_view(*leaf));
  }
  if (type && is_displayable(*type)) {
    e.type = std::string(*type);
    if (keeps_line(keep, *type)) e.line = std::string(line);
  }
  return e;
}

std::optional<SessionEntry> parse_entry_line(std::string_view line, KeepLine keep) {
  simdjson::dom::element doc;
  auto err = line_parser().parse(line.data(), line.size(), true).get(doc);
  if (number_fallback(err)) {
    auto j = parse_json_bounded(line);
    if (!j) return std::nullopt;
    return entry_from_json(*j, line, keep);
  }
  if (err) return std::nullopt;
  simdjson::dom::object obj;
  // A valid line whose root is an array or a plain value is no entry.
  if (doc.get_object().get(obj)) return std::nullopt;
  return entry_from_object(obj, line, keep);
}

std::optional<SessionEntry> parse_session_entry(std::string_view line) {
  return parse_entry_line(line, KeepLine::Always);
}

// Parses the line again on each call, so it needs an entry that kept its line; under ModelOnly a
// message entry has a type but no text here.
std::optional<json> SessionEntry::value() const {
  if (!type) return std::nullopt;
  return parse_line_value(line);
}

// Takes the value by copy or move so that the message and its parts can be moved out instead of
// duplicated.
std::optional<json> entry_to_message(json value) {
  if (!value.is_object()) return std::nullopt;
  // Stays null when the timestamp is missing or can't be read; the composed messages then carry
  // null rather than being dropped.
  json timestamp = nullptr;
  if (auto it = value.find("timestamp"); it != value.end() && it->is_string()) {
    if (auto ms = parse_timestamp_ms(it->get_ref<const std::string&>())) timestamp = *ms;
  }
  auto type_it = value.find("type");
  if (type_it == value.end() || !type_it->is_string()) return std::nullopt;
  const std::string type = type_it->get<std::string>();
  if (type == "message") {
    auto it = value.find("message");
    if (it == value.end() || !it->is_object()) return std::nullopt;
    // Passed on as written: the entry's own timestamp is not added to it.
    return std::move(*it);
  }
  if (type == "compaction") {
    std::string content = "Contexto compactado aqui";
    auto before = value.find("tokensBefore");
    auto after = value.find("tokensAfter");
    // The counts are added only when both are numbers: 150000 and 20400 give 150 and 20, while a
    // missing one leaves the plain sentence.
    if (before != value.end() && before->is_number() && after != value.end() &&
        after->is_number()) {
      content += " (" + std::to_string(round_thousands(*before)) + " mil \xE2\x86\x92 " +
                 std::to_string(round_thousands(*after)) + " mil tokens)";
    }
    return json{
        {"role", "custom"}, {"display", true}, {"content", content}, {"timestamp", timestamp}};
  }
  if (type == "custom_message") {
    json out = json::object();
    out["role"] = "custom";
    for (const char* key : {"customType", "content", "display", "details"}) {
      auto it = value.find(key);
      // Missing keys become null, so the message has the same set of keys whatever the line held.
      out[key] = it == value.end() ? json(nullptr) : std::move(*it);
    }
    out["timestamp"] = timestamp;
    return out;
  }
  if (type == "branch_summary") {
    auto it = value.find("summary");
    if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return json{{"role", "custom"},
                {"display", true},
                {"content", "Resumo do ramo anterior: " + it->get<std::string>()},
                {"timestamp", timestamp}};
  }
  // Model and thinking-level changes end here: they are displayable entries but make no message.
  return std::nullopt;
}

// Walks `order` from its end, so the last entry with a usable value wins. The items of `order` are
// indexes into `entries` and must be in range.
std::optional<std::string> latest_entry_field(const std::vector<SessionEntry>& entries,
                                              const std::vector<size_t>& order,
                                              std::string_view type, std::string_view key) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const SessionEntry& e = entries[*it];
    if (!e.type || *e.type != type) continue;
    // An entry without a string under the key doesn't end the search: with order {0, 3, 5} and no
    // such string in 5, entry 3 is asked next.
    if (auto text = string_field(e.line, key)) return text;
  }
  return std::nullopt;
}

}  // namespace kestrun::sessions
