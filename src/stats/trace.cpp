// The reply of a session trace: the tracks of the file tree, the summary over
// them and the etag, written straight into reply text.
#include "src/stats/trace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/memory/large_buffer.hpp"
#include "core/text/utf8.hpp"
#include "src/stats/real_order.hpp"
#include "src/stats/reply_json.hpp"
#include "src/stats/session_list.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"

namespace kestrun::stats {

namespace {

// The reply is written straight into its text: a long session has hundreds
// of thousands of spans, and a JSON value of them would cost several times
// the session file's size. Keys go in byte order, as in every reply.
class ReplyWriter {
 public:
  explicit ReplyWriter(std::string& out) : out_(out) {}

  // Writes the comma that separates this member from the one before it. The key goes out
  // unescaped, so it must be a literal that needs no escaping.
  void key(const char* k) {
    out_ += first_ ? "\"" : ",\"";
    out_ += k;
    out_ += "\":";
    first_ = false;
  }
  void text(const char* k, std::string_view v) {
    key(k);
    append_reply_string(out_, v);
  }
  // An absent value either leaves the key out or writes null, as the caller chooses per key.
  template <class Text>
  void opt_text(const char* k, const std::optional<Text>& v, bool null_when_absent) {
    if (v) {
      text(k, *v);
    } else if (null_when_absent) {
      key(k);
      out_ += "null";
    }
  }
  void number(const char* k, double v) {
    key(k);
    append_reply_number(out_, v);
  }
  void opt_number(const char* k, const std::optional<double>& v) {
    if (v) number(k, *v);
  }
  // Only true is written; a false flag leaves the key out.
  void flag(const char* k, bool v) {
    if (!v) return;
    key(k);
    out_ += "true";
  }
  void value(const char* k, const nlohmann::json& v) {
    key(k);
    append_reply_text(out_, v);
  }
  // A null key is for the root and for array elements, where item() has already dealt with the
  // comma.
  void open(const char* k, char bracket) {
    if (k) key(k);
    out_.push_back(bracket);
    first_ = true;
  }
  // One flag serves every nesting depth: the container around the one just closed now holds at
  // least this value, so whatever follows there needs a comma.
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }
  // Call before each array element. In an array of two objects the first call writes nothing,
  // close() then clears the flag, and the second call writes the comma.
  void item() {
    if (!first_) out_.push_back(',');
    first_ = true;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The order of the calls is the order of the keys in the reply, so a new key has to be inserted at
// its place in byte order. Absent optional values are left out here, while write_track writes null
// for its own.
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

// More than the reply text of the tracks can take: names of a few bytes
// written escaped take at most twice their bytes but for control characters,
// and numbers at most 25 bytes each. Reserved pages never written cost
// nothing; a reply beyond the bound still grows as usual.
std::size_t reply_size_bound(const std::vector<TraceTrack>& tracks) {
  auto text = [](const auto& v) -> std::size_t { return v ? v->size() : 0; };
  std::size_t bound = 0;
  for (const TraceTrack& t : tracks) {
    bound += 256 + 2 * (t.file.size() + t.id.size() + t.label.size() + text(t.agent) +
                        text(t.model) + text(t.parent_id));
    for (const TraceMarker& m : t.markers) bound += 64 + 2 * (m.kind.size() + m.label.size());
    for (const TraceSpan& s : t.spans) {
      // The fixed part covers the key names, the punctuation and up to five numbers, which take
      // 125 bytes at 25 each. The texts count twice because an escaped quote or backslash takes
      // two bytes.
      bound += 288 + 2 * (s.id.size() + s.label.size() + s.kind.size() + text(s.detail) +
                          text(s.entry_id) + text(s.model) + text(s.tool_call_id) +
                          text(s.child_track_id));
    }
  }
  return bound;
}

// Totals of the tool spans that share one label, over all tracks.
struct ToolStat {
  std::string tool;
  double calls = 0, errors = 0, total_ms = 0, max_ms = 0;
};

}  // namespace

// Collects the tracks first, then derives the summary in one pass over all spans and a second over
// the main track, and writes the reply last, because writing empties the tracks.
Result<nlohmann::json, std::string> session_trace(sqlite3* db, const fs::path& sessions_dir,
                                                  std::string_view file) {
  auto resolved = resolve_session_file(sessions_dir, file);
  if (!resolved) return fail(std::move(resolved).error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (errno_not_found(err)) return fail(http_error(404, "session not found"));
    return fail("HTTP 500: " + std::string(std::strerror(err)));
  }
  const double mtime_ms = mtime_ms_of(st.st_mtim);
  const std::string file_text = utf8_lossy(resolved->native());
  // The modification time and the signature are taken before the session files are read. If a file
  // changes during the reading, the etag still describes the earlier state, so it differs from the
  // one computed next time.
  const std::string signature = subsession_signature(file_text, 0);

  std::vector<TraceTrack> tracks;
  VisitedSet visited;
  auto collected = collect_session_tracks(*resolved, "main", std::nullopt, 0, visited, tracks, db);
  if (!collected) return fail("HTTP 500: " + collected.error().message);
  // The file was there for stat but may be gone by the time it is read; this gives the same 404.
  if (!*collected) return fail(http_error(404, "session not found"));
  // The reference stays valid because tracks does not grow after this point.
  TraceTrack& main_track = tracks[**collected];
  main_track.label = "Main";

  std::vector<std::pair<double, double>> busy;
  std::vector<ToolStat> tools;
  bool any_span = false;
  double start = 0, end = 0, tokens = 0, cost = 0, requests = 0, tool_calls = 0, unpriced = 0;
  for (const TraceTrack& t : tracks) {
    for (const TraceSpan& s : t.spans) {
      busy.emplace_back(s.start, s.end);
      // The first span seeds both bounds; starting from zero would make 0 the minimum for any real
      // time.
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
          // The first duration is also the first maximum.
          tools.push_back(ToolStat{std::string(s.label), 1, s.is_error ? 1.0 : 0.0, d, d});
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
  // Without spans the trace is a single point in time, at the main track's start or else the
  // file's modification time, so wallMs is 0.
  if (!any_span) {
    start = main_track.started_at.value_or(mtime_ms);
    end = start;
  }
  // The swapped arguments sort by total time, longest first; tools with equal totals keep the
  // order in which they were first met.
  std::stable_sort(tools.begin(), tools.end(), [](const ToolStat& a, const ToolStat& b) {
    return total_order_less(b.total_ms, a.total_ms);
  });

  const double wall = end - start;
  double model_ms = 0, tool_ms = 0;
  std::int64_t turns = 0;
  // Only the main track counts for modelMs, toolMs and turns, whereas tokens, cost and toolStats
  // cover all tracks. Overlapping tool spans are added in full, so toolMs can exceed wallMs.
  for (const TraceSpan& s : main_track.spans) {
    if (s.kind == "model") model_ms += s.end - s.start;
    if (s.kind == "tool") tool_ms += s.end - s.start;
    if (s.kind == "turn") ++turns;
  }

  // Length of the union of all spans, so that parallel work counts once. Spans 0-10, 5-20 and
  // 30-40 merge into 0-20 and 30-40: busy is 30, wall is 40 and idle is 10. The merge looks only
  // at the current run, which is why the spans must be sorted by start.
  double busy_ms = 0;
  if (!busy.empty()) {
    std::stable_sort(busy.begin(), busy.end(), [](const auto& a, const auto& b) {
      return total_order_less(a.first, b.first);
    });
    double cs = busy[0].first, ce = busy[0].second;
    for (size_t i = 1; i < busy.size(); ++i) {
      const auto [s, e] = busy[i];
      // Spans that merely touch stay in the same run, as no time lies between them.
      if (ce < s) {
        busy_ms += ce - cs;
        cs = s;
        ce = e;
      } else if (ce < e) {
        ce = e;
      }
    }
    // The last run has no later span to close it, so it is added here.
    busy_ms += ce - cs;
  }
  const double idle_diff = wall - busy_ms;
  // A negative or NaN difference becomes 0.
  const double idle = idle_diff > 0 ? idle_diff : 0;

  nlohmann::json tool_stats = nlohmann::json::array();
  for (const ToolStat& t : tools) {
    tool_stats.push_back({{"calls", json_number(t.calls)},
                          {"errors", json_number(t.errors)},
                          {"maxMs", json_number(t.max_ms)},
                          {"tool", t.tool},
                          {"totalMs", json_number(t.total_ms)}});
  }
  // The collection succeeded, so tracks holds at least the main track and the sub-agent count
  // cannot be negative.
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
  // The size bound reads the spans and therefore has to be computed before the loop below releases
  // them.
  std::string out;
  // Room for the whole reply at once: growing by doubling would copy tens of
  // megabytes into fresh memory again and again, and hold both copies.
  reserve_large(out, reply_size_bound(tracks) + 2 * (file_text.size() + signature.size()) + 4096);
  {
    // The writer keeps a reference to the text; its block ends before the text is moved into the
    // result.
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
      // Swapping with an empty vector frees the storage, which clear() would keep. Memory held by
      // the tracks thus shrinks while the reply grows.
      std::vector<TraceSpan>().swap(t.spans);  // written: give the memory back
      // The spans are views into these blocks, so the blocks go only after the spans have been
      // written and dropped.
      t.texts = TraceTexts();
    }
    w.close(']');
    w.close('}');
  }
  return raw_reply(std::move(out));
}

}  // namespace kestrun::stats
