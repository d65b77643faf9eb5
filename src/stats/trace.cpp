#include "src/stats/trace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <variant>

#include <simdjson.h>

#include "src/sessions/simd.hpp"
#include "src/stats/json_text.hpp"
#include "src/stats/real_order.hpp"
#include "src/stats/session_list.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"
#include "src/core/text/unicode_text.hpp"
#include "src/core/text/utf8.hpp"

namespace kestrun_lib::stats {

namespace dom = simdjson::dom;
using kestrun_lib::sessions::last_field;

// --- Text helpers ----------------------------------------------------------------

namespace {

// The code point at `i` and its byte length; a bad byte stands for itself.
char32_t next_code_point(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  const size_t need = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (need == 0 || i + need >= s.size()) return 0xFFFD;
  char32_t cp = need == 1 ? c & 0x1F : need == 2 ? c & 0x0F : c & 0x07;
  for (size_t k = 1; k <= need; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  len = need + 1;
  return cp;
}

bool has_non_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (!is_unicode_space(next_code_point(s, i, len))) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t max_units) {
  // Joins the white-space-separated pieces, stopping as soon as the result is
  // known to be longer than the limit: long texts cost only their first units.
  std::string joined;
  std::size_t units = 0;
  bool pending_space = false;
  bool over = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t cp = next_code_point(text, i, len);
    if (is_unicode_space(cp)) {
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
  if (!over) return joined;
  // Keep the characters whose running count stays below the limit.
  while (units >= max_units && !joined.empty()) {
    size_t start = joined.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    const char32_t cp = next_code_point(joined, start, len);
    units -= cp > 0xFFFF ? 2 : 1;
    joined.resize(start);
  }
  joined += "\u2026";
  return joined;
}

std::string plain_number_text(double x) {
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x < 0 ? "-inf" : "inf");
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

std::string token_count_of(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return "?";
  if (*x >= 1000) return plain_number_text(std::round(*x / 1000)) + "k";
  return plain_number_text(*x);
}

}  // namespace

std::string token_count_text(const nlohmann::json* value) {
  if (!value || !value->is_number()) return "?";
  return token_count_of(value->get<double>());
}

void sort_spans(std::vector<TraceSpan>& spans) {
  // Sorting positions and moving each span once is much cheaper than moving
  // the spans themselves around during the sort.
  std::vector<std::uint32_t> order(spans.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const TraceSpan& a = spans[x];
    const TraceSpan& b = spans[y];
    if (total_order_less(a.start, b.start)) return true;
    if (total_order_less(b.start, a.start)) return false;
    return total_order_less(a.end, b.end);
  });
  bool sorted = true;
  for (std::uint32_t i = 0; i < order.size() && sorted; ++i) sorted = order[i] == i;
  if (sorted) return;
  std::vector<TraceSpan> out;
  out.reserve(spans.size());
  for (std::uint32_t i : order) out.push_back(std::move(spans[i]));
  spans = std::move(out);
}

// --- Reading entries -------------------------------------------------------------

namespace {

// Reading rules over simdjson values: absent when the key is missing or holds
// another type.
std::optional<dom::element> member(std::optional<dom::object> obj, std::string_view key) {
  if (!obj) return std::nullopt;
  dom::element el;
  if (last_field(*obj, key).get(el) != simdjson::SUCCESS) return std::nullopt;
  return el;
}

std::optional<dom::object> as_object(std::optional<dom::element> el) {
  if (!el || !el->is_object()) return std::nullopt;
  return dom::object(*el);
}

std::optional<std::string_view> as_string(std::optional<dom::element> el) {
  if (!el || !el->is_string()) return std::nullopt;
  return std::string_view(*el);
}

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

std::string compact_json(dom::element el) {
  return kestrun_lib::sessions::to_nlohmann(el).dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

// Absent or null: the default; a string itself; an object "[object Object]";
// anything else its compact JSON text.
std::string value_text(std::optional<dom::element> el, std::string_view fallback) {
  if (!el || el->is_null()) return std::string(fallback);
  if (el->is_string()) return std::string(std::string_view(*el));
  if (el->is_object()) return "[object Object]";
  return compact_json(*el);
}

std::optional<std::string> content_text(std::optional<dom::element> content, std::size_t n) {
  if (auto s = as_string(content)) {
    if (has_non_space(*s)) return clip_text(*s, n);
    return std::nullopt;
  }
  if (!content || !content->is_array()) return std::nullopt;
  for (dom::element item : dom::array(*content)) {
    auto obj = as_object(item);
    if (!obj || as_string(member(obj, "type")) != "text") continue;
    auto text = as_string(member(obj, "text"));
    if (text && has_non_space(*text)) return clip_text(*text, n);
  }
  return std::nullopt;
}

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

// What one branch entry contributes, pulled out of its line so the bytes can
// be dropped before the branch is known.
struct ExitEvent {
  std::vector<std::string> pending;
  std::optional<double> time;
  std::string label;
};
struct ToolStartEvent {
  std::string call_id;
  std::optional<double> time;
  std::optional<std::string> detail;
};
struct PromptEvent {
  std::optional<double> ts;  // the message's own number "timestamp"
  std::string text;
};
struct AsyncResultEvent {
  std::optional<double> ts;
  std::vector<std::string> job_ids;
};
struct CallItem {
  std::string id, name;
  std::optional<std::string> args;
};
struct AssistantEvent {
  std::optional<double> ts, dur, done, tokens, cost, ttft;
  std::optional<std::string> model;
  std::optional<std::string> detail;
  bool is_error = false;
  std::vector<CallItem> calls;
};
struct LinkItem {
  std::optional<double> duration_ms;
  std::string id;
  std::optional<std::string> agent, task;
};
struct ToolResultEvent {
  std::optional<double> ts;
  std::string call_id;
  bool is_error = false;
  std::string tool_name;
  std::optional<std::string> running_job;
  std::vector<LinkItem> links;
};
struct MarkerEvent {
  std::string kind, label;
};
using Event = std::variant<std::monostate, ExitEvent, ToolStartEvent, PromptEvent, AsyncResultEvent,
                           AssistantEvent, ToolResultEvent, MarkerEvent>;

struct Entry {
  std::string id;
  std::optional<std::string> parent;
  std::optional<double> time;
  Event event;
};

struct Header {
  std::optional<std::string> agent, init_model, cwd, header_title, entry_title;
  std::optional<double> started_at;
};

void read_header(dom::object obj, std::string_view type, std::optional<double> time, Header& h) {
  if (type == "session_init") {
    if (auto s = as_string(member(obj, "agent"))) h.agent = std::string(*s);
    if (auto s = as_string(member(obj, "resolvedModel"))) h.init_model = std::string(*s);
  } else if (type == "session") {
    if (auto s = as_string(member(obj, "cwd"))) h.cwd = std::string(*s);
    if (auto s = as_string(member(obj, "title"))) h.header_title = std::string(*s);
    h.started_at = time;
  } else if (type == "title") {
    if (auto s = as_string(member(obj, "title"))) h.entry_title = std::string(*s);
  }
}

Event read_custom(dom::object obj, std::optional<double> entry_time) {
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
    std::optional<std::string_view> source = as_string(member(args, "command"));
    if (!source) source = as_string(member(args, "path"));
    if (!source) source = as_string(member(data, "intent"));
    if (source && has_non_space(*source)) ev.detail = clip_text(*source, 160);
    return ev;
  }
  return std::monostate{};
}

Event read_message(dom::object obj) {
  auto m = as_object(member(obj, "message"));
  if (!m) return std::monostate{};
  auto role = as_string(member(m, "role"));
  if (!role) return std::monostate{};
  const std::optional<double> ts = as_number(member(m, "timestamp"));
  if (*role == "user") {
    auto synthetic = member(m, "synthetic");
    if (synthetic && synthetic->is_bool() && bool(*synthetic)) return std::monostate{};
    PromptEvent ev;
    ev.ts = ts;
    ev.text = content_text(member(m, "content"), 80).value_or("user");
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
      if (total > 0) ev.tokens = total;
      ev.cost = as_number(member(as_object(member(usage, "cost")), "total"));
    }
    ev.ttft = as_number(member(m, "ttft"));
    ev.model = owned(as_string(member(m, "model")));
    auto content = member(m, "content");
    ev.detail = content_text(content, 160);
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
        if (!id || !name) continue;
        CallItem call{std::string(*id), std::string(*name), std::nullopt};
        if (auto args = member(o, "arguments"); args && !args->is_null()) {
          call.args = clip_text(compact_json(*args), 160);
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
    ev.is_error = is_error && is_error->is_bool() && bool(*is_error);
    ev.tool_name = std::string(as_string(member(m, "toolName")).value_or("tool"));
    auto details = as_object(member(m, "details"));
    if (auto async = as_object(member(details, "async"))) {
      auto job = as_string(member(async, "jobId"));
      if (as_string(member(async, "state")) == "running" && job) ev.running_job = std::string(*job);
    }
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

Event read_event(dom::object obj, std::string_view type, std::optional<double> time) {
  if (type == "custom") return read_custom(obj, time);
  if (type == "message") return read_message(obj);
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
  thread_local dom::parser parser = [] {
    dom::parser p;
    // On failure the parser allocates on first use instead.
    [[maybe_unused]] auto err = p.allocate(1 << 16, static_cast<size_t>(kMaxJsonDepth));
    return p;
  }();
  size_t pos = 0;
  while (pos <= bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                             line.back() == '\f' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.starts_with("\xEF\xBB\xBF")) continue;
    // Lines well inside the buffer have readable bytes after them to serve as
    // the parser's padding; only those near the end are copied.
    const size_t line_end = static_cast<size_t>(line.data() - bytes.data()) + line.size();
    const bool copy = line_end + simdjson::SIMDJSON_PADDING > bytes.size();
    dom::element doc;
    auto err = parser.parse(line.data(), line.size(), copy).get(doc);
    std::string reparsed;
    if (kestrun_lib::sessions::number_fallback(err)) {
      // Integers beyond 64 bits: the plain parser keeps them as reals.
      auto value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_object()) continue;
      reparsed = value.dump();
      err = parser.parse(reparsed).get(doc);
    }
    if (err || !doc.is_object()) continue;
    fn(dom::object(doc));
    if (nl == std::string_view::npos) break;
  }
}

// --- Span assembly -------------------------------------------------------------

struct ToolCallRecord {
  std::string id, name, entry_id;
  std::optional<std::string> args;
  double time = 0;
};
struct ToolStartRecord {
  double time = 0;
  std::optional<std::string> detail;
};
struct ToolResultRecord {
  std::optional<std::string> entry_id;
  double time = 0;
  bool is_error = false;
};
struct BackgroundJobRecord {
  std::optional<double> completed;
  std::string job_id, label;
  std::optional<std::string> entry_id;
  double start = 0;
};
struct PromptRecord {
  std::string text;
  double time = 0;
  std::optional<std::string> entry_id;
};

struct WorkState {
  double clock = 0;
  std::optional<std::string> first_model;
  std::vector<ToolCallRecord> calls;
  std::unordered_map<std::string, ToolStartRecord> starts;
  std::unordered_map<std::string, ToolResultRecord> results;
  bool exit_set = false;
  std::unordered_map<std::string, char> exit_pending;
  double exit_time = 0;
  std::vector<BackgroundJobRecord> jobs;
  std::unordered_map<std::string, size_t> job_index;
  std::vector<PromptRecord> prompts;
};

void assemble_spans(TraceTrack& track, WorkState& w) {
  auto& spans = track.spans;
  const std::string& tid = track.id;
  for (const ToolCallRecord& c : w.calls) {
    auto s = w.starts.find(c.id);
    auto r = w.results.find(c.id);
    TraceSpan span;
    span.start = s != w.starts.end() ? s->second.time : c.time;
    double candidate;
    if (r != w.results.end()) {
      candidate = r->second.time;
      span.is_error = r->second.is_error;
      span.entry_id = r->second.entry_id;
    } else {
      span.unterminated = true;
      span.entry_id = c.entry_id;
      if (w.exit_set && !w.exit_pending.empty() && w.exit_pending.contains(c.id)) {
        candidate = w.exit_time;
      } else if (w.clock != 0) {
        candidate = w.clock;
      } else {
        candidate = span.start;
      }
    }
    span.end = nan_max(span.start, candidate);
    span.id = tid + ":" + c.entry_id + ":" + c.id;
    span.label = clip_text(c.name, 80);
    span.detail = s != w.starts.end() && s->second.detail ? s->second.detail : c.args;
    span.tool_call_id = c.id;
    span.kind = "tool";
    spans.push_back(std::move(span));
  }
  for (size_t n = 0; n < w.jobs.size(); ++n) {
    const BackgroundJobRecord& job = w.jobs[n];
    TraceSpan span;
    span.start = job.start;
    double candidate = job.completed ? *job.completed : w.clock != 0 ? w.clock : job.start;
    span.end = nan_max(span.start, candidate);
    span.id = tid + ":bg:" + std::to_string(n) + ":" + job.job_id;
    span.label = job.label;
    span.entry_id = job.entry_id;
    span.kind = "background";
    span.unterminated = !job.completed;
    spans.push_back(std::move(span));
  }

  // A turn lasts from its prompt to the last end of anything that started
  // before the next prompt. Spans are looked up by start instead of scanned
  // per prompt; earlier turns never reach past the prompt that follows them.
  std::stable_sort(w.prompts.begin(), w.prompts.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.time, b.time); });
  std::vector<std::pair<double, double>> by_start;
  by_start.reserve(spans.size());
  for (const auto& s : spans) {
    if (!std::isnan(s.start)) by_start.emplace_back(s.start, s.end);
  }
  std::stable_sort(by_start.begin(), by_start.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < w.prompts.size(); ++i) {
    const PromptRecord& p = w.prompts[i];
    const double t = p.time;
    const double next =
        i + 1 < w.prompts.size() ? w.prompts[i + 1].time : std::numeric_limits<double>::infinity();
    double end = t;
    auto lo = std::lower_bound(by_start.begin(), by_start.end(), t,
                               [](const auto& a, double v) { return a.first < v; });
    for (auto it = lo; it != by_start.end() && it->first < next; ++it) {
      end = nan_max(end, it->second);
    }
    TraceSpan span;
    span.id = tid + ":" + p.entry_id.value_or("");
    span.label = p.text;
    span.entry_id = p.entry_id;
    span.kind = "turn";
    span.start = t;
    span.end = end;
    spans.push_back(std::move(span));
  }

  sort_spans(spans);
  std::stable_sort(track.markers.begin(), track.markers.end(),
                   [](const auto& a, const auto& b) { return total_order_less(a.time, b.time); });
  if (!spans.empty()) {
    double first = std::numeric_limits<double>::quiet_NaN();
    double last = first;
    for (const auto& s : spans) {
      first = nan_min(first, s.start);
      last = nan_max(last, s.end);
    }
    track.first_span_start = first;
    track.last_span_end = last;
  }
}

}  // namespace

TraceTrack build_session_track(std::string bytes, std::string track_id,
                               std::optional<std::string> parent_id, double unpriced,
                               std::string file) {
  Header header;
  std::vector<Entry> entries;
  size_t lines = 1;
  for (const char* p = bytes.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', bytes.data() + bytes.size() - p))); ++p) {
    ++lines;
  }
  entries.reserve(lines);
  for_each_jsonl_object(bytes, [&](dom::object obj) {
    auto type = as_string(member(obj, "type"));
    const std::optional<double> time = iso_time(member(obj, "timestamp"));
    if (type) read_header(obj, *type, time, header);
    auto id = as_string(member(obj, "id"));
    if (!id || id->empty()) return;  // never on the branch
    Entry e;
    e.id = std::string(*id);
    e.parent = owned(as_string(member(obj, "parentId")));
    e.time = time;
    if (type) e.event = read_event(obj, *type, time);
    entries.push_back(std::move(e));
  });
  std::string().swap(bytes);

  TraceTrack track;
  track.id = std::move(track_id);
  track.parent_id = std::move(parent_id);
  track.file = std::move(file);
  track.unpriced = unpriced;
  track.started_at = header.started_at;
  track.agent = header.agent;
  track.cwd = header.cwd;
  track.title = header.entry_title ? header.entry_title : header.header_title;

  // The active branch: from the last entry with an id back to the root.
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) index[entries[i].id] = i;
  std::unordered_map<std::string_view, char> branch;
  if (!entries.empty()) {
    size_t cur = entries.size() - 1;
    while (true) {
      if (!branch.emplace(entries[cur].id, 0).second) break;
      if (!entries[cur].parent) break;
      auto it = index.find(*entries[cur].parent);
      if (it == index.end()) break;
      cur = it->second;
    }
  }

  WorkState w;
  for (Entry& e : entries) {
    if (!branch.contains(e.id)) continue;
    if (e.time && *e.time > w.clock) w.clock = *e.time;
    const std::string& id = e.id;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, ExitEvent>) {
            w.exit_set = true;
            w.exit_pending.clear();
            for (auto& p : ev.pending) w.exit_pending.emplace(p, 0);
            w.exit_time = *ev.time;
            track.markers.push_back({"session_exit", *ev.time, ev.label});
          } else if constexpr (std::is_same_v<T, ToolStartEvent>) {
            w.starts[ev.call_id] = ToolStartRecord{*ev.time, ev.detail};
          } else if constexpr (std::is_same_v<T, PromptEvent>) {
            auto mt = ev.ts ? ev.ts : e.time;
            if (mt) w.prompts.push_back(PromptRecord{ev.text, *mt, id});
          } else if constexpr (std::is_same_v<T, AsyncResultEvent>) {
            auto mt = ev.ts ? ev.ts : e.time;
            if (!mt) return;
            for (const auto& job : ev.job_ids) {
              auto it = w.job_index.find(job);
              if (it == w.job_index.end()) continue;
              BackgroundJobRecord& rec = w.jobs[it->second];
              w.job_index.erase(it);
              if (!rec.completed) rec.completed = *mt;
            }
          } else if constexpr (std::is_same_v<T, AssistantEvent>) {
            track.request_count += 1;
            const bool known = ev.done || (ev.ts && ev.dur) || e.time;
            const double candidate = ev.done             ? *ev.done
                                     : (ev.ts && ev.dur) ? *ev.ts + *ev.dur
                                     : e.time            ? *e.time
                                                         : 0;
            TraceSpan span;
            if (ev.ts) {
              span.start = *ev.ts;
              span.end = known ? nan_max(span.start, candidate) : span.start;
            } else {
              if (!known) return;
              span.start = candidate - ev.dur.value_or(0);
              span.end = nan_max(span.start, candidate);
            }
            span.tokens = ev.tokens;
            span.cost = ev.cost;
            span.ttft = ev.ttft;
            span.model = ev.model;
            if (ev.model && !w.first_model) w.first_model = ev.model;
            span.label = ev.model ? clip_text(*ev.model, 80) : "model";
            span.detail = std::move(ev.detail);
            span.is_error = ev.is_error;
            span.id = track.id + ":" + id;
            span.entry_id = id;
            span.kind = "model";
            const double call_time = span.end;
            track.spans.push_back(std::move(span));
            for (auto& c : ev.calls) {
              w.calls.push_back(ToolCallRecord{std::move(c.id), std::move(c.name), id,
                                               std::move(c.args), call_time});
            }
          } else if constexpr (std::is_same_v<T, ToolResultEvent>) {
            auto mt = ev.ts ? ev.ts : e.time;
            if (!mt) return;
            w.results[ev.call_id] = ToolResultRecord{id, *mt, ev.is_error};
            if (ev.running_job) {
              w.job_index[*ev.running_job] = w.jobs.size();
              w.jobs.push_back(BackgroundJobRecord{std::nullopt, *ev.running_job,
                                                   clip_text(ev.tool_name + " job", 80), id, *mt});
            }
            for (auto& link : ev.links) {
              track.subagent_links.push_back(SubagentLink{link.duration_ms, std::move(link.id), id,
                                                          std::move(link.agent),
                                                          std::move(link.task), *mt});
            }
          } else if constexpr (std::is_same_v<T, MarkerEvent>) {
            if (e.time) track.markers.push_back({ev.kind, *e.time, ev.label});
          }
        },
        e.event);
  }

  track.model = header.init_model ? header.init_model : w.first_model;
  track.tool_call_count = static_cast<double>(w.calls.size());
  assemble_spans(track, w);
  return track;
}

// --- Track collection ----------------------------------------------------------------

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view session_stem(std::string_view name) {
  if (ends_with(name, ".jsonl.gz")) return name.substr(0, name.size() - 9);
  if (ends_with(name, ".jsonl")) return name.substr(0, name.size() - 6);
  return name;
}

bool is_session_name(std::string_view name) {
  return ends_with(name, ".jsonl") || ends_with(name, ".jsonl.gz");
}

bool errno_not_found(int err) {
  return err == ENOENT || err == ENOTDIR;
}

double unpriced_count(sqlite3* db, const std::string& file) {
  if (!db) return 0;
  auto stmt = Statement::prepare(
      db,
      "SELECT TOTAL(CASE WHEN total_tokens > 0 AND cost_total = 0 AND (provider = 'xai-oauth' OR "
      "cost_unpriced = 1) THEN 1 ELSE 0 END) FROM messages WHERE session_file = ?");
  if (!stmt || !stmt->bind_text(1, file)) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  switch (sqlite3_column_type(stmt->get(), 0)) {
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
      return sqlite3_column_double(stmt->get(), 0);
    default:
      return 0;
  }
}

// Session file names of a folder sorted by bytes, or the listing's errno.
Result<std::vector<std::string>, int> list_names(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return fail(ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(utf8_lossy(it->path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_advisor_name(std::string_view name) {
  return name == "__advisor.jsonl" || (name.starts_with("__advisor.") && ends_with(name, ".jsonl"));
}

void add_subagent_spans(std::vector<TraceTrack>& tracks, size_t self,
                        const std::vector<std::pair<std::string, size_t>>& children) {
  std::unordered_map<std::string, char> linked;
  std::vector<TraceSpan> added;
  const TraceTrack& track = tracks[self];
  for (const SubagentLink& link : track.subagent_links) {
    const TraceTrack* child = nullptr;
    for (const auto& [stem, idx] : children) {
      if (stem == link.id) {
        child = &tracks[idx];
        linked.emplace(stem, 0);
        break;
      }
    }
    TraceSpan span;
    if (child && child->first_span_start && child->last_span_end) {
      span.start = *child->first_span_start;
      span.end = *child->last_span_end;
    } else if (link.duration_ms) {
      span.end = link.time;
      span.start = link.time - *link.duration_ms;
    } else {
      continue;
    }
    span.end = nan_max(span.start, span.end);
    span.id = track.id + ":" + link.entry_id + ":" + link.id;
    span.label = clip_text(link.agent ? *link.agent : link.id, 80);
    if (link.task && !link.task->empty()) span.detail = clip_text(*link.task, 160);
    if (!link.entry_id.empty()) span.entry_id = link.entry_id;
    if (child) {
      span.child_track_id = child->id;
      if (child->model && !child->model->empty()) span.model = child->model;
    }
    span.kind = "subagent";
    added.push_back(std::move(span));
  }
  for (const auto& [stem, idx] : children) {
    const TraceTrack& child = tracks[idx];
    if (linked.contains(stem) || !child.first_span_start || !child.last_span_end) continue;
    TraceSpan span;
    span.id = track.id + ":sub:" + stem;
    span.label = clip_text(child.agent ? *child.agent : child.label, 80);
    span.child_track_id = child.id;
    if (child.model && !child.model->empty()) span.model = child.model;
    span.kind = "subagent";
    span.start = *child.first_span_start;
    span.end = nan_max(span.start, *child.last_span_end);
    added.push_back(std::move(span));
  }
  auto& spans = tracks[self].spans;
  for (auto& s : added) spans.push_back(std::move(s));
}

}  // namespace

Result<std::optional<std::size_t>, FileError> collect_session_tracks(
    const fs::path& path, const std::string& track_id, const std::optional<std::string>& parent_id,
    unsigned depth, VisitedSet& visited, std::vector<TraceTrack>& tracks, sqlite3* db) {
  if (!visited.insert(path).second) return std::optional<std::size_t>();
  const std::string text = utf8_lossy(path.native());
  {
    auto bytes = read_session_bytes(path);
    if (!bytes) {
      if (bytes.error().not_found) return std::optional<std::size_t>();
      return fail(std::move(bytes).error());
    }
    const double unpriced = unpriced_count(db, text);
    tracks.push_back(build_session_track(std::move(*bytes), track_id, parent_id, unpriced, text));
  }  // the file's bytes go before its children are read
  const size_t self = tracks.size() - 1;

  std::vector<std::pair<std::string, size_t>> children;
  if (depth < 6) {
    const std::string folder(session_stem(text));
    auto names = list_names(folder);
    if (!names && !errno_not_found(names.error())) {
      return fail(FileError{false, std::strerror(names.error())});
    }
    if (names) {
      for (const std::string& name : *names) {
        if (!is_session_name(name)) continue;
        const std::string stem(session_stem(name));
        const std::string child_id = track_id == "main" ? stem : track_id + "/" + stem;
        auto child = collect_session_tracks(fs::path(folder) / name, child_id, track_id, depth + 1,
                                            visited, tracks, db);
        if (!child) return child;
        if (!*child) continue;
        TraceTrack& c = tracks[**child];
        c.label = is_advisor_name(name)
                      ? std::string("Advisor")
                      : clip_text((c.agent ? *c.agent : std::string("agent")) + " " + stem, 80);
        children.emplace_back(stem, **child);
      }
    }
  }
  add_subagent_spans(tracks, self, children);
  sort_spans(tracks[self].spans);
  return std::optional<std::size_t>(self);
}

std::string subsession_signature(std::string_view path_text, unsigned depth) {
  if (depth >= 7) return "";
  const std::string folder(session_stem(path_text));
  auto listed = list_names(folder);
  if (!listed) return "";
  std::vector<std::string> names;
  for (auto& n : *listed) {
    if (is_session_name(n)) names.push_back(std::move(n));
  }
  std::string out = "n=" + std::to_string(names.size());
  for (const std::string& name : names) {
    const fs::path joined = fs::path(folder) / name;
    out += ",";
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0) {
      out += name + "@gone";
      continue;
    }
    out += name + "@" + plain_number_text(mtime_ms_of(st.st_mtim));
    std::string sub = subsession_signature(utf8_lossy(joined.native()), depth + 1);
    if (!sub.empty()) out += "," + name + "/{" + sub + "}";
  }
  return out;
}

// --- The trace reply ----------------------------------------------------------------

namespace {

// The reply is written straight into its text: a long session has hundreds
// of thousands of spans, and a JSON value of them would cost several times
// the session file's size. Keys go in byte order, as in every reply.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}

  void key(const char* k) {
    out_ += first_ ? "\"" : ",\"";
    out_ += k;
    out_ += "\":";
    first_ = false;
  }
  void text(const char* k, const std::string& v) {
    key(k);
    append_reply_string(out_, v);
  }
  void opt_text(const char* k, const std::optional<std::string>& v, bool null_when_absent) {
    if (v) {
      text(k, *v);
    } else if (null_when_absent) {
      key(k);
      out_ += "null";
    }
  }
  void number(const char* k, double v) {
    key(k);
    append_reply_text(out_, json_number(v));
  }
  void opt_number(const char* k, const std::optional<double>& v) {
    if (v) number(k, *v);
  }
  void flag(const char* k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  void value(const char* k, const nlohmann::json& v) {
    key(k);
    append_reply_text(out_, v);
  }
  void open(const char* k, char bracket) {
    if (k) key(k);
    out_.push_back(bracket);
    first_ = true;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }
  void item() {
    if (!first_) out_.push_back(',');
    first_ = true;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void write_span(ReplyWriter& w, const TraceSpan& s) {
  w.open(nullptr, '{');
  w.opt_text("childTrackId", s.child_track_id, false);
  w.opt_number("cost", s.cost);
  w.opt_text("detail", s.detail, false);
  w.number("end", s.end);
  w.opt_text("entryId", s.entry_id, false);
  w.text("id", s.id);
  w.flag("isError", s.is_error);
  w.text("kind", s.kind);
  w.text("label", s.label);
  w.opt_text("model", s.model, false);
  w.number("start", s.start);
  w.opt_number("tokens", s.tokens);
  w.opt_text("toolCallId", s.tool_call_id, false);
  w.opt_number("ttft", s.ttft);
  w.flag("unterminated", s.unterminated);
  w.close('}');
}

void write_track(ReplyWriter& w, const TraceTrack& t) {
  w.open(nullptr, '{');
  w.opt_text("agent", t.agent, true);
  w.text("file", t.file);
  w.text("id", t.id);
  w.text("label", t.label);
  w.open("markers", '[');
  for (const auto& m : t.markers) {
    w.item();
    w.open(nullptr, '{');
    w.text("kind", m.kind);
    w.text("label", m.label);
    w.number("time", m.time);
    w.close('}');
  }
  w.close(']');
  w.opt_text("model", t.model, true);
  w.opt_text("parentId", t.parent_id, true);
  w.open("spans", '[');
  for (const auto& s : t.spans) {
    w.item();
    write_span(w, s);
  }
  w.close(']');
  w.close('}');
}

struct ToolStat {
  std::string tool;
  double calls = 0, errors = 0, total_ms = 0, max_ms = 0;
};

}  // namespace

Result<nlohmann::json, std::string> session_trace(sqlite3* db, const fs::path& sessions_dir,
                                                  std::string_view file) {
  auto resolved = resolve_session_file(sessions_dir, file);
  if (!resolved) return fail(std::move(resolved).error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    const int err = errno;
    if (errno_not_found(err)) return fail(http_error(404, "session not found"));
    return fail("HTTP 500: " + std::string(std::strerror(err)));
  }
  const double mtime_ms = mtime_ms_of(st.st_mtim);
  const std::string file_text = utf8_lossy(resolved->native());
  const std::string signature = subsession_signature(file_text, 0);

  std::vector<TraceTrack> tracks;
  VisitedSet visited;
  auto collected = collect_session_tracks(*resolved, "main", std::nullopt, 0, visited, tracks, db);
  if (!collected) return fail("HTTP 500: " + collected.error().message);
  if (!*collected) return fail(http_error(404, "session not found"));
  TraceTrack& main_track = tracks[**collected];
  main_track.label = "Main";

  std::vector<std::pair<double, double>> busy;
  std::vector<ToolStat> tools;
  bool any_span = false;
  double start = 0, end = 0, tokens = 0, cost = 0, requests = 0, tool_calls = 0, unpriced = 0;
  for (const TraceTrack& t : tracks) {
    for (const TraceSpan& s : t.spans) {
      busy.emplace_back(s.start, s.end);
      if (!any_span) {
        start = s.start;
        end = s.end;
        any_span = true;
      } else {
        start = nan_min(start, s.start);
        end = nan_max(end, s.end);
      }
      if (s.kind == "tool") {
        const double d = s.end - s.start;
        auto it = std::find_if(tools.begin(), tools.end(),
                               [&](const ToolStat& x) { return x.tool == s.label; });
        if (it == tools.end()) {
          tools.push_back(ToolStat{s.label, 1, s.is_error ? 1.0 : 0.0, d, d});
        } else {
          it->calls += 1;
          if (s.is_error) it->errors += 1;
          it->total_ms += d;
          if (d > it->max_ms) it->max_ms = d;
        }
      } else if (s.kind == "model") {
        tokens += s.tokens.value_or(0);
        cost += s.cost.value_or(0);
      }
    }
    requests += t.request_count;
    tool_calls += t.tool_call_count;
    unpriced += t.unpriced;
  }
  if (!any_span) {
    start = main_track.started_at.value_or(mtime_ms);
    end = start;
  }
  std::stable_sort(tools.begin(), tools.end(), [](const ToolStat& a, const ToolStat& b) {
    return total_order_less(b.total_ms, a.total_ms);
  });

  const double wall = end - start;
  double model_ms = 0, tool_ms = 0;
  std::int64_t turns = 0;
  for (const TraceSpan& s : main_track.spans) {
    if (s.kind == "model") model_ms += s.end - s.start;
    if (s.kind == "tool") tool_ms += s.end - s.start;
    if (s.kind == "turn") ++turns;
  }

  double busy_ms = 0;
  if (!busy.empty()) {
    std::stable_sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) {
      return total_order_less(a.first, b.first);
    });
    double cs = busy[0].first, ce = busy[0].second;
    for (size_t i = 1; i < busy.size(); ++i) {
      const auto [s, e] = busy[i];
      if (ce < s) {
        busy_ms += ce - cs;
        cs = s;
        ce = e;
      } else if (ce < e) {
        ce = e;
      }
    }
    busy_ms += ce - cs;
  }
  const double idle_diff = wall - busy_ms;
  const double idle = idle_diff > 0 ? idle_diff : 0;

  nlohmann::json tool_stats = nlohmann::json::array();
  for (const ToolStat& t : tools) {
    tool_stats.push_back({{"calls", json_number(t.calls)},
                          {"errors", json_number(t.errors)},
                          {"maxMs", json_number(t.max_ms)},
                          {"tool", t.tool},
                          {"totalMs", json_number(t.total_ms)}});
  }
  nlohmann::json summary = {
      {"costTotal", json_number(cost)},
      {"idleMs", json_number(idle)},
      {"modelMs", json_number(model_ms)},
      {"requests", json_number(requests)},
      {"subagents", static_cast<std::int64_t>(tracks.size()) - 1},
      {"toolCalls", json_number(tool_calls)},
      {"toolMs", json_number(tool_ms)},
      {"toolStats", std::move(tool_stats)},
      {"totalTokens", json_number(tokens)},
      {"turns", turns},
      {"unpricedRequests", json_number(unpriced)},
      {"wallMs", json_number(wall)},
  };
  std::string out;
  {
    ReplyWriter w(out);
    w.open(nullptr, '{');
    w.opt_text("cwd", main_track.cwd, true);
    w.number("endedAt", end);
    w.text("etag", plain_number_text(mtime_ms) + ":" + signature);
    w.text("file", file_text);
    w.number("mtimeMs", mtime_ms);
    w.number("startedAt", start);
    w.value("summary", summary);
    w.opt_text("title", main_track.title, true);
    w.open("tracks", '[');
    for (TraceTrack& t : tracks) {
      w.item();
      write_track(w, t);
      std::vector<TraceSpan>().swap(t.spans);  // written: give the memory back
    }
    w.close(']');
    w.close('}');
  }
  return raw_reply(out);
}

}  // namespace kestrun_lib::stats
