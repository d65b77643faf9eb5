// Session lines to trace entries, plus the text helpers the spans' labels use.
#include "src/stats/trace_reading.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <simdjson.h>

#include "core/json/escape.hpp"
#include "core/text/unicode_text.hpp"
#include "src/sessions/shared_parser.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"
#include "src/stats/trace.hpp"

namespace kestrun::stats {

namespace dom = simdjson::dom;
using kestrun::sessions::last_field;
using namespace trace_reading;

// --- Text helpers ----------------------------------------------------------------

namespace {

// The code point at `i` and its byte length; a bad byte stands for itself.
char32_t next_code_point(std::string_view s, size_t i, size_t& len) {
  // Plain char may be signed, so bytes are compared and shifted as unsigned values.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  // The number of continuation bytes the lead byte asks for; 0 marks a byte that cannot start a
  // sequence.
  const size_t need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  // On this and the next failure `len` stays 1, so the caller resumes at the very next byte and a
  // cut-off sequence cannot swallow the good text after it.
  if (need == 0 || i + need >= s.size()) return 0xFFFD;
  char32_t cp = need == 1 ? c & 0x1F : need == 2 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = need + 1;
  return cp;
}

}  // namespace

// Empty text gives false. A malformed byte reads as U+FFFD, which is not white space, and so gives
// true.
bool trace_reading::has_non_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (!is_unicode_space(next_code_point(s, i, len))) return true;
    i += len;
  }
  return false;
}

namespace {

// Lengths are counted in UTF-16 units, so a character above U+FFFF counts as two. With a limit of
// 5, "hello  world" fills up at "hello", finds no room for the next word, drops the "o" and ends
// as "hell" plus the ellipsis, again 5 units.
void clip_text_into(std::string& joined, std::string_view text, std::size_t max_units) {
  // Joins the white-space-separated pieces, stopping as soon as the result is
  // known to be longer than the limit: long texts cost only their first units.
  joined.clear();
  std::size_t units = 0;
  bool pending_space = false;
  bool over = false;
  // Control characters are left to the slower path, because some of them, such as tab and newline,
  // are white space.
  auto ascii_word = [](unsigned char c) { return c > 0x20 && c < 0x80; };
  for (size_t i = 0; i < text.size();) {
    if (ascii_word(static_cast<unsigned char>(text[i]))) {
      // A run of ASCII other than white space: one unit a byte, taken whole
      // as far as it fits.
      size_t end = i + 1;
      while (end < text.size() && ascii_word(static_cast<unsigned char>(text[end]))) ++end;
      // A pending space takes its unit before the word does. The inner min keeps the unsigned
      // subtraction from wrapping when that space alone would pass the limit.
      const size_t room = max_units - std::min(max_units, units + (pending_space ? 1 : 0));
      const size_t fit = std::min(end - i, room);
      if (fit > 0) {
        // The space is written only together with something after it, so a run of white space
        // becomes one space and trailing white space leaves no trace.
        if (pending_space) {
          joined.push_back(' ');
          ++units;
        }
        pending_space = false;
        joined.append(text.substr(i, fit));
        units += fit;
      }
      if (fit < end - i) {
        over = true;
        break;
      }
      i = end;
      continue;
    }
    size_t len = 1;
    const char32_t cp = next_code_point(text, i, len);
    if (is_unicode_space(cp)) {
      // White space before the first piece is dropped, since nothing has been joined yet.
      pending_space = !joined.empty();
    } else {
      const std::size_t need = (pending_space ? 1 : 0) + (cp > 0xFFFF ? 2 : 1);
      if (units + need > max_units) {
        over = true;
        break;
      }
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(i, len));
      units += need;
    }
    i += len;
  }
  if (!over) return;
  // Keep the characters whose running count stays below the limit.
  while (units >= max_units && !joined.empty()) {
    // Steps back over continuation bytes to the start of the last character, so that a multi-byte
    // character is removed whole.
    size_t start = joined.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    const char32_t cp = next_code_point(joined, start, len);
    units -= cp > 0xFFFF ? 2 : 1;
    joined.resize(start);
  }
  // Takes the one unit that the loop above has freed.
  joined += "\u2026";
}

// The clipped text kept in `texts`, made in a buffer the thread reuses.
std::string_view keep_clipped(TraceTexts& texts, std::string_view text, std::size_t max_units) {
  // The next call on this thread overwrites the buffer, so the view returned is the one from
  // `texts`, never one of `clipped`.
  thread_local std::string clipped;
  clip_text_into(clipped, text, max_units);
  return texts.add(clipped);
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t max_units) {
  std::string out;
  clip_text_into(out, text, max_units);
  return out;
}

std::string plain_number_text(double x) {
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
  // Roomy enough for any finite double: the largest has 309 digits before the point, and the
  // tiniest fractions need a few hundred characters.
  char buf[400];
  // The fixed format without a precision writes the shortest digits that read back as the same
  // value, never with an exponent: 1500 gives "1500" and 0.1 gives "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string trace_reading::token_count_of(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return "?";
  // Halves round up here: 1499 gives "1k" and 1500 gives "2k". Values under 1000 are written as
  // they are, fraction included.
  if (*x >= 1000) return plain_number_text(std::round(*x / 1000)) + "k";
  return plain_number_text(*x);
}

std::string token_count_text(const nlohmann::json* value) {
  if (!value || !value->is_number()) return "?";
  return trace_reading::token_count_of(value->get<double>());
}

// --- Reading entries -------------------------------------------------------------

namespace {

// Reading rules over simdjson values: absent when the key is missing or holds
// another type.
std::optional<dom::element> member(std::optional<dom::object> obj, std::string_view key) {
  // Taking and returning optionals lets lookups be chained: a missing or wrongly typed level
  // anywhere makes the whole chain absent, with no check at each step.
  if (!obj) return std::nullopt;
  dom::element el;
  if (last_field(*obj, key).get(el) != simdjson::SUCCESS) return std::nullopt;
  return el;
}

std::optional<dom::object> as_object(std::optional<dom::element> el) {
  if (!el || !el->is_object()) return std::nullopt;
  return dom::object(*el);
}

// The view points into the parser's memory, which the next parsed line overwrites; whatever
// outlives the line has to be copied or put into the track's texts.
std::optional<std::string_view> as_string(std::optional<dom::element> el) {
  if (!el || !el->is_string()) return std::nullopt;
  return std::string_view(*el);
}

// Only JSON numbers count, so the string "5" is absent. Integers beyond 2^53 round to the nearest
// double.
std::optional<double> as_number(std::optional<dom::element> el) {
  if (!el || !el->is_number()) return std::nullopt;
  double x = 0;
  switch (el->type()) {
    case dom::element_type::INT64:
      x = static_cast<double>(int64_t(*el));
      break;
    case dom::element_type::UINT64:
      x = static_cast<double>(uint64_t(*el));
      break;
    default:
      x = double(*el);
  }
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::optional<std::string> owned(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The compact JSON text nlohmann's dump gives for the value, written straight
// from the parsed line: object keys in byte order, a repeated key with its
// last value; strings are valid UTF-8 already (the parser checked them).
void append_compact_json(std::string& out, dom::element el) {
  switch (el.type()) {
    case dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> fields;
      for (auto field : dom::object(el)) fields.emplace_back(field.key, field.value);
      // The sort has to be stable: equal keys then keep their order in the line, and the last of a
      // run is the one written last.
      std::stable_sort(fields.begin(), fields.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (size_t i = 0; i < fields.size(); ++i) {
        // Skips all but the last of a run of equal keys: {"b":1,"a":2,"a":3} becomes
        // {"a":3,"b":1}. The comma depends on `first` and not on the index, because the field at
        // index 0 may be one of those skipped.
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        append_json_escaped(out, fields[i].first);
        out += "\":";
        append_compact_json(out, fields[i].second);
      }
      out.push_back('}');
      return;
    }
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element item : dom::array(el)) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case dom::element_type::STRING:
      append_json_quoted(out, std::string_view(el));
      return;
    case dom::element_type::INT64: {
      // Both 64-bit integer types need at most 20 characters, sign included, so the conversion
      // cannot run out of room.
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, int64_t(el)).ptr);
      return;
    }
    case dom::element_type::UINT64: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, uint64_t(el)).ptr);
      return;
    }
    case dom::element_type::DOUBLE:
      // Reals keep nlohmann's own layout ("1e-09", "100.0").
      out += nlohmann::json(double(el)).dump();
      return;
    case dom::element_type::BOOL:
      out += bool(el) ? "true" : "false";
      return;
    case dom::element_type::NULL_VALUE:
      break;
  }
  out += "null";
}

std::string compact_json(dom::element el) {
  std::string out;
  append_compact_json(out, el);
  return out;
}

// Absent or null: the default; a string itself; an object "[object Object]";
// anything else its compact JSON text.
std::string value_text(std::optional<dom::element> el, std::string_view fallback) {
  if (!el || el->is_null()) return std::string(fallback);
  if (el->is_string()) return std::string(std::string_view(*el));
  if (el->is_object()) return "[object Object]";
  return compact_json(*el);
}

// Content is either a string or a list of parts. From a list the first text part that is not blank
// is taken and the rest are ignored; blank content is absent, so that the caller can use its own
// default.
std::optional<std::string_view> content_text(std::optional<dom::element> content, std::size_t n,
                                             TraceTexts& texts) {
  if (auto s = as_string(content)) {
    if (has_non_space(*s)) return keep_clipped(texts, *s, n);
    return std::nullopt;
  }
  if (!content || !content->is_array()) return std::nullopt;
  for (dom::element item : dom::array(*content)) {
    auto obj = as_object(item);
    // An absent optional compares unequal to any text, so a part without a string "type" is
    // skipped here too.
    if (!obj || as_string(member(obj, "type")) != "text") continue;
    auto text = as_string(member(obj, "text"));
    if (text && has_non_space(*text)) return keep_clipped(texts, *text, n);
  }
  return std::nullopt;
}

// Follows JavaScript's idea of truth: null, false, 0 and "" are false, while arrays and objects
// are true even when empty.
bool truthy(std::optional<dom::element> el) {
  if (!el || el->is_null()) return false;
  if (el->is_bool()) return bool(*el);
  if (el->is_number()) {
    double x = 0;
    if (el->type() == dom::element_type::INT64) return int64_t(*el) != 0;
    if (el->type() == dom::element_type::UINT64) return uint64_t(*el) != 0;
    x = double(*el);
    return x != 0;
  }
  if (el->is_string()) return !std::string_view(*el).empty();
  return true;
}

std::optional<double> iso_time(std::optional<dom::element> el) {
  auto s = as_string(el);
  if (!s) return std::nullopt;
  return parse_iso_timestamp(*s);
}

// Called for each line with a type, so a later line replaces what an earlier one set, while a
// missing or wrongly typed text field leaves the earlier value standing.
void read_header(dom::object obj, std::string_view type, std::optional<double> time, Header& h) {
  if (type == "session_init") {
    if (auto s = as_string(member(obj, "agent"))) h.agent = std::string(*s);
    if (auto s = as_string(member(obj, "resolvedModel"))) h.init_model = std::string(*s);
  } else if (type == "session") {
    if (auto s = as_string(member(obj, "cwd"))) h.cwd = std::string(*s);
    if (auto s = as_string(member(obj, "title"))) h.header_title = std::string(*s);
    // Unlike the texts, this is assigned even when the line has no readable time, which clears an
    // earlier value.
    h.started_at = time;
  } else if (type == "title") {
    if (auto s = as_string(member(obj, "title"))) h.entry_title = std::string(*s);
  }
}

Event read_custom(dom::object obj, std::optional<double> entry_time, TraceTexts& texts) {
  auto data = as_object(member(obj, "data"));
  auto custom_type = as_string(member(obj, "customType"));
  if (custom_type == "session_exit") {
    ExitEvent ev;
    if (auto pending = member(data, "pendingToolCalls"); pending && pending->is_array()) {
      for (dom::element item : dom::array(*pending)) {
        if (auto id = as_string(member(as_object(item), "toolCallId")))
          ev.pending.emplace_back(*id);
      }
    }
    // The time recorded in the data is preferred to that of the line. With neither, the event
    // cannot be placed in time and is dropped.
    ev.time = iso_time(member(data, "recordedAt"));
    if (!ev.time) ev.time = entry_time;
    if (!ev.time) return std::monostate{};
    auto kind = as_string(member(data, "kind"));
    ev.label = kind ? std::string(*kind) : "exit";
    return ev;
  }
  if (custom_type == "tool_execution_start") {
    auto call_id = as_string(member(data, "toolCallId"));
    if (!call_id) return std::monostate{};
    ToolStartEvent ev;
    ev.call_id = std::string(*call_id);
    ev.time = iso_time(member(data, "startedAt"));
    if (!ev.time) ev.time = entry_time;
    if (!ev.time) return std::monostate{};
    auto args = as_object(member(data, "args"));
    // The first of command, path and intent that is a string is used; if that one is blank the
    // event has no detail.
    std::optional<std::string_view> source = as_string(member(args, "command"));
    if (!source) source = as_string(member(args, "path"));
    if (!source) source = as_string(member(data, "intent"));
    if (source && has_non_space(*source)) ev.detail = keep_clipped(texts, *source, 160);
    return ev;
  }
  return std::monostate{};
}

Event read_message(dom::object obj, TraceTexts& texts) {
  auto m = as_object(member(obj, "message"));
  if (!m) return std::monostate{};
  auto role = as_string(member(m, "role"));
  if (!role) return std::monostate{};
  // This is the message's own numeric time, separate from the ISO text on the line that becomes
  // the entry's time.
  const std::optional<double> ts = as_number(member(m, "timestamp"));
  if (*role == "user") {
    auto synthetic = member(m, "synthetic");
    if (synthetic && synthetic->is_bool() && bool(*synthetic)) return std::monostate{};
    PromptEvent ev;
    ev.ts = ts;
    // The fallback is a string literal, which lives for the whole program, so the event may hold a
    // view of it without going through `texts`.
    ev.text = content_text(member(m, "content"), 80, texts).value_or("user");
    return ev;
  }
  if (*role == "custom") {
    if (as_string(member(m, "customType")) != "async-result") return std::monostate{};
    auto jobs = member(as_object(member(m, "details")), "jobs");
    if (!jobs || !jobs->is_array()) return std::monostate{};
    AsyncResultEvent ev;
    ev.ts = ts;
    for (dom::element item : dom::array(*jobs)) {
      if (auto id = as_string(member(as_object(item), "jobId"))) ev.job_ids.emplace_back(*id);
    }
    return ev;
  }
  if (*role == "assistant") {
    AssistantEvent ev;
    ev.ts = ts;
    ev.dur = as_number(member(m, "duration"));
    ev.done = as_number(member(m, "completedAt"));
    if (auto usage = as_object(member(m, "usage"))) {
      // A stated total wins; otherwise the parts are summed with missing ones as 0. Input 100,
      // output 20, cacheRead 30 and an orchestration input of 5 give 155.
      double total = 0;
      if (auto t = as_number(member(usage, "totalTokens"))) {
        total = *t;
      } else {
        for (const char* k : {"input", "output", "cacheRead", "cacheWrite"}) {
          total += as_number(member(usage, k)).value_or(0);
        }
        auto orch = as_object(member(usage, "orchestration"));
        for (const char* k : {"input", "output", "cacheRead"}) {
          total += as_number(member(orch, k)).value_or(0);
        }
      }
      // A total of zero or less counts as no token figure at all.
      if (total > 0) ev.tokens = total;
      ev.cost = as_number(member(as_object(member(usage, "cost")), "total"));
    }
    ev.ttft = as_number(member(m, "ttft"));
    ev.model = owned(as_string(member(m, "model")));
    auto content = member(m, "content");
    ev.detail = content_text(content, 160, texts);
    if (as_string(member(m, "stopReason")) == "error") {
      ev.is_error = true;
    } else {
      ev.is_error = truthy(member(m, "errorMessage"));
    }
    if (content && content->is_array()) {
      for (dom::element item : dom::array(*content)) {
        auto o = as_object(item);
        if (!o || as_string(member(o, "type")) != "toolCall") continue;
        auto id = as_string(member(o, "id"));
        auto name = as_string(member(o, "name"));
        // A call needs both its id and its name as strings; one without either is left out, and
        // the other calls of the message are still kept.
        if (!id || !name) continue;
        CallItem call{std::string(*id), std::string(*name), std::nullopt};
        if (auto args = member(o, "arguments"); args && !args->is_null()) {
          // Separate from the buffer inside keep_clipped, which reads this text while it fills its
          // own.
          thread_local std::string compact;
          compact.clear();
          append_compact_json(compact, *args);
          call.args = keep_clipped(texts, compact, 160);
        }
        ev.calls.push_back(std::move(call));
      }
    }
    return ev;
  }
  if (*role == "toolResult") {
    auto call_id = as_string(member(m, "toolCallId"));
    if (!call_id) return std::monostate{};
    ToolResultEvent ev;
    ev.ts = ts;
    ev.call_id = std::string(*call_id);
    auto is_error = member(m, "isError");
    // Only a boolean true marks an error here, whereas the assistant's errorMessage counts
    // whenever it is truthy.
    ev.is_error = is_error && is_error->is_bool() && bool(*is_error);
    ev.tool_name = std::string(as_string(member(m, "toolName")).value_or("tool"));
    auto details = as_object(member(m, "details"));
    if (auto async = as_object(member(details, "async"))) {
      auto job = as_string(member(async, "jobId"));
      // A job is noted only while its state is "running".
      if (as_string(member(async, "state")) == "running" && job) ev.running_job = std::string(*job);
    }
    // Only results of the tool named "task" yield sub-agent links, and a result without a string
    // id is passed over.
    if (ev.tool_name == "task") {
      if (auto results = member(details, "results"); results && results->is_array()) {
        for (dom::element item : dom::array(*results)) {
          auto o = as_object(item);
          auto id = as_string(member(o, "id"));
          if (!id) continue;
          ev.links.push_back(LinkItem{as_number(member(o, "durationMs")), std::string(*id),
                                      owned(as_string(member(o, "agent"))),
                                      owned(as_string(member(o, "task")))});
        }
      }
    }
    return ev;
  }
  return std::monostate{};
}

Event read_event(dom::object obj, std::string_view type, std::optional<double> time,
                 TraceTexts& texts) {
  if (type == "custom") return read_custom(obj, time, texts);
  if (type == "message") return read_message(obj, texts);
  if (type == "compaction") {
    return MarkerEvent{"compaction",
                       "compaction " + token_count_of(as_number(member(obj, "tokensBefore"))) +
                           "\u2192" + token_count_of(as_number(member(obj, "tokensAfter")))};
  }
  if (type == "mode_change") {
    return MarkerEvent{"mode_change", value_text(member(obj, "mode"), "mode change")};
  }
  if (type == "model_change") {
    return MarkerEvent{"model_change", value_text(member(obj, "model"), "model change")};
  }
  if (type == "reset_boundary") return MarkerEvent{"reset", "reset"};
  return std::monostate{};
}

// Calls `fn` with every line of `bytes` that is one JSON object (the rules of
// parse_jsonl_objects: trailing white space trimmed, empty lines, lines with
// a byte-order mark and too deeply nested lines skipped).
template <class Fn>
void for_each_jsonl_object(std::string_view bytes, Fn&& fn) {
  // One parser per thread keeps its buffers from line to line and file to file. Each parse
  // invalidates the values of the one before, so `fn` must copy what it keeps and must not call
  // this function again itself.
  thread_local dom::parser parser = [] {
    dom::parser p;
    // On failure the parser allocates on first use instead.
    [[maybe_unused]] auto err = p.allocate(1 << 16, static_cast<size_t>(kMaxJsonDepth));
    return p;
  }();
  size_t pos = 0;
  // The bound is inclusive because `pos` may stand just past a final newline; that last piece is
  // empty and is skipped.
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view line = bytes.substr(pos, end - pos);
    // Moved on before any of the checks, so that every `continue` below goes to the next line.
    pos = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                             line.back() == '\f' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.starts_with("\xEF\xBB\xBF")) continue;
    // Lines well inside the buffer have readable bytes after them to serve as
    // the parser's padding; only those near the end are copied.
    const size_t line_end = static_cast<size_t>(line.data() - bytes.data()) + line.size();
    // Measured against the end of `bytes`, since nothing is known here about the memory behind it.
    const bool copy = line_end + simdjson::SIMDJSON_PADDING > bytes.size();
    dom::element doc;
    auto err = parser.parse(line.data(), line.size(), copy).get(doc);
    std::string reparsed;
    if (kestrun::sessions::number_fallback(err)) {
      // Integers beyond 64 bits: the plain parser keeps them as reals. It has
      // no depth limit of its own, and the line goes back through dump().
      if (!depth_within(line, kMaxJsonDepth)) continue;
      // With exceptions off, bad text gives a discarded value, which is not an object and so is
      // skipped.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_object()) continue;
      // The number is now written as a real, which the fast parser accepts: 18446744073709551616
      // becomes 1.8446744073709552e+19.
      reparsed = value.dump();
      err = parser.parse(reparsed).get(doc);
    }
    if (err || !doc.is_object()) continue;
    fn(dom::object(doc));
    if (nl == std::string_view::npos) break;
  }
}

}  // namespace

namespace {

void read_lines(std::string_view bytes, Header& header, Entries& entries, TraceTexts& texts) {
  for_each_jsonl_object(bytes, [&](dom::object obj) {
    auto type = as_string(member(obj, "type"));
    const std::optional<double> time = iso_time(member(obj, "timestamp"));
    // Comes before the id check, because a header line counts even when it has no id.
    if (type) read_header(obj, *type, time, header);
    auto id = as_string(member(obj, "id"));
    if (!id || id->empty()) return;  // never on the branch
    Entry e;
    e.id = std::string(*id);
    e.parent = owned(as_string(member(obj, "parentId")));
    e.time = time;
    // An entry with an id is kept even if it yields no event, since other entries may name it as
    // their parent.
    if (type) e.event = read_event(obj, *type, time, texts);
    entries.push_back(std::move(e));
  });
}

}  // namespace

void trace_reading::read_session_entries(std::string_view bytes, Header& header, Entries& entries,
                                         TraceTexts& texts) {
  read_lines(bytes, header, entries, texts);
}

Result<void, FileError> trace_reading::read_session_file(const std::filesystem::path& path,
                                                         Header& header, Entries& entries,
                                                         TraceTexts& texts) {
  if (path.native().ends_with(".gz")) {
    // A compressed file is unpacked whole before its lines are read; only plain files go through
    // the window below.
    auto bytes = read_session_bytes(path);
    if (!bytes) return fail(std::move(bytes).error());
    read_session_entries(*bytes, header, entries, texts);
    return Ok{};
  }
  auto fd = open_session_file(path);
  if (!fd) return fail(std::move(fd).error());
  // The window holds whole lines plus the one being read; it grows only for a
  // line longer than itself. The spare bytes at its end pad the parser. Kept
  // small: reads from the page cache are as fast in 256 KiB as in megabytes,
  // while every fresh page costs a fault and zeroing, again for each file.
  constexpr size_t kPad = simdjson::SIMDJSON_PADDING;
  std::string window(size_t{256} << 10, '\0');
  size_t have = 0;
  while (true) {
    // Without this, a line that fills the window would leave room for 0 bytes, and the empty read
    // would be taken for the end of the file. Resizing keeps the partial line already held.
    if (have + kPad >= window.size()) window.resize(window.size() * 2);
    auto n = read_some(fd->get(), window.data() + have, window.size() - kPad - have);
    // Entries from earlier windows are already in `entries` by now, so after a failure the caller
    // has to discard what it passed in.
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    const char* fresh = window.data() + have;
    have += *n;
    // Only the new bytes are searched: what was carried over is part of one line and holds no
    // newline.
    auto* nl = static_cast<const char*>(::memrchr(fresh, '\n', *n));
    if (!nl) continue;
    const size_t whole = static_cast<size_t>(nl - window.data());
    read_lines(std::string_view(window.data(), whole), header, entries, texts);
    // The extra one drops the newline itself. With 100 bytes held and the last newline at 79,
    // bytes 0 to 78 are parsed and the 20 after the newline move to the front.
    have -= whole + 1;
    // Source and target may overlap, hence memmove. Overwriting the parsed lines is possible
    // because the entries hold copies and views of `texts`, not of the window.
    std::memmove(window.data(), window.data() + whole + 1, have);
  }
  // The last line of a file that does not end with a newline.
  if (have > 0) read_lines(std::string_view(window.data(), have), header, entries, texts);
  return Ok{};
}

}  // namespace kestrun::stats
