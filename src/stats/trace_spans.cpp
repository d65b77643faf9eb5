// A session file's spans: the active branch of its entries, then model, tool,
// background and turn spans, sorted.
#include "src/stats/trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <variant>

#include "src/stats/real_order.hpp"
#include "src/stats/trace_reading.hpp"

namespace kestrun::stats {

using namespace trace_reading;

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
  // The order applied in place, one cycle at a time: a second list of spans
  // would double the memory the largest track needs.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    TraceSpan held = std::move(spans[i]);
    std::uint32_t at = i;
    while (order[at] != i) {
      const std::uint32_t from = order[at];
      spans[at] = std::move(spans[from]);
      order[at] = at;
      at = from;
    }
    spans[at] = std::move(held);
    order[at] = at;
  }
}

std::string_view TraceTexts::join(std::initializer_list<std::string_view> parts) {
  std::size_t bytes = 0;
  for (std::string_view part : parts) bytes += part.size();
  char* const start = room(bytes);
  char* at = start;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return std::string_view(start, bytes);
}

char* TraceTexts::room(std::size_t bytes) {
  // Blocks stay under the allocator's threshold for mappings of their own;
  // a text too long to share one gets a block to itself.
  constexpr std::size_t kBlock = 64 << 10;
  if (bytes > left_) {
    if (bytes > kBlock / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    at_ = blocks_.back().get();
    left_ = kBlock;
  }
  char* out = at_;
  at_ += bytes;
  left_ -= bytes;
  return out;
}

namespace {

// Texts as views of the track's TraceTexts.
struct ToolCallRecord {
  std::string id, name, entry_id;
  std::optional<std::string_view> args;
  double time = 0;
};
struct ToolStartRecord {
  double time = 0;
  std::optional<std::string_view> detail;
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
  std::string_view text;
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

// The place of the last entry of each id, looked up by id: a table of open
// addressing over the entries' own ids, one allocation for the whole file
// instead of a node per entry.
class LastEntryOfId {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  explicit LastEntryOfId(const Entries& entries) : entries_(entries) {
    size_t slots = 16;
    while (slots < 2 * entries.size()) slots *= 2;
    slots_.assign(slots, kNone);
    for (size_t i = 0; i < entries.size(); ++i) slots_[slot_of(entries[i].id)] = i;
  }

  size_t find(std::string_view id) const { return slots_[slot_of(id)]; }

 private:
  // The slot holding `id`, or the empty one where it would go.
  size_t slot_of(std::string_view id) const {
    const size_t mask = slots_.size() - 1;
    size_t at = std::hash<std::string_view>{}(id)&mask;
    while (slots_[at] != kNone && entries_[slots_[at]].id != id) at = (at + 1) & mask;
    return at;
  }

  const Entries& entries_;
  std::vector<size_t> slots_;
};

void assemble_spans(TraceTrack& track, WorkState& w) {
  auto& spans = track.spans;
  auto& texts = track.texts;
  const std::string& tid = track.id;
  spans.reserve(spans.size() + w.calls.size() + w.jobs.size() + w.prompts.size());
  for (const ToolCallRecord& c : w.calls) {
    auto s = w.starts.find(c.id);
    auto r = w.results.find(c.id);
    TraceSpan span;
    // "track:entry:call": the call's entry and its id are the tail of it.
    span.id = texts.join({tid, ":", c.entry_id, ":", c.id});
    const std::string_view call_entry = span.id.substr(tid.size() + 1, c.entry_id.size());
    span.start = s != w.starts.end() ? s->second.time : c.time;
    double candidate;
    if (r != w.results.end()) {
      candidate = r->second.time;
      span.is_error = r->second.is_error;
      if (r->second.entry_id) {
        span.entry_id =
            *r->second.entry_id == call_entry ? call_entry : texts.add(*r->second.entry_id);
      }
    } else {
      span.unterminated = true;
      span.entry_id = call_entry;
      if (w.exit_set && !w.exit_pending.empty() && w.exit_pending.contains(c.id)) {
        candidate = w.exit_time;
      } else if (w.clock != 0) {
        candidate = w.clock;
      } else {
        candidate = span.start;
      }
    }
    span.end = nan_max(span.start, candidate);
    span.label = texts.add(clip_text(c.name, 80));
    const auto& detail = s != w.starts.end() && s->second.detail ? s->second.detail : c.args;
    span.detail = detail;
    span.tool_call_id = span.id.substr(span.id.size() - c.id.size());
    span.kind = "tool";
    spans.push_back(std::move(span));
  }
  for (size_t n = 0; n < w.jobs.size(); ++n) {
    const BackgroundJobRecord& job = w.jobs[n];
    TraceSpan span;
    span.start = job.start;
    double candidate = job.completed ? *job.completed : w.clock != 0 ? w.clock : job.start;
    span.end = nan_max(span.start, candidate);
    span.id = texts.join({tid, ":bg:", std::to_string(n), ":", job.job_id});
    span.label = texts.add(job.label);
    if (job.entry_id) span.entry_id = texts.add(*job.entry_id);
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
    span.id = texts.join({tid, ":", p.entry_id ? std::string_view(*p.entry_id) : ""});
    span.label = p.text;
    if (p.entry_id) span.entry_id = span.id.substr(tid.size() + 1);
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
  Entries entries;
  TraceTexts texts;
  read_session_entries(bytes, header, entries, texts);
  std::string().swap(bytes);
  return track_from_entries(std::move(header), std::move(entries), std::move(texts),
                            std::move(track_id), std::move(parent_id), unpriced, std::move(file));
}

TraceTrack trace_reading::track_from_entries(Header header, Entries entries, TraceTexts texts,
                                             std::string track_id,
                                             std::optional<std::string> parent_id, double unpriced,
                                             std::string file, std::size_t extra_spans) {
  TraceTrack track;
  track.texts = std::move(texts);
  track.id = std::move(track_id);
  track.parent_id = std::move(parent_id);
  track.file = std::move(file);
  track.unpriced = unpriced;
  track.started_at = header.started_at;
  track.agent = header.agent;
  track.cwd = header.cwd;
  track.title = header.entry_title ? header.entry_title : header.header_title;

  // The active branch: from the last entry with an id back to the root. An
  // entry belongs to it when its id does (the last entry of an id stands for
  // it). Kept as one flag per entry, so the entries can go as they are used.
  std::vector<char> on_branch(entries.size(), 0);
  {
    const LastEntryOfId index(entries);
    std::vector<char> on_path(entries.size(), 0);
    if (!entries.empty()) {
      size_t cur = entries.size() - 1;
      while (true) {
        // `cur` is always the last entry of its id: a repeat means a cycle.
        if (on_path[cur]) break;
        on_path[cur] = 1;
        if (!entries[cur].parent) break;
        const size_t parent = index.find(*entries[cur].parent);
        if (parent == LastEntryOfId::kNone) break;
        cur = parent;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) on_branch[i] = on_path[index.find(entries[i].id)];
  }

  // Every span in one allocation, the sub-agent spans added later included:
  // growing the list would hold the old and the new copy at once, next to
  // all the entries, and move every span.
  size_t expected = extra_spans;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (const auto* assistant = std::get_if<AssistantEvent>(&e.event)) {
      expected += 1 + assistant->calls.size();
    } else if (std::holds_alternative<PromptEvent>(e.event)) {
      ++expected;  // its turn
    } else if (const auto* result = std::get_if<ToolResultEvent>(&e.event)) {
      if (result->running_job) ++expected;  // a background job
      expected += result->links.size();     // at most one sub-agent span each
    }
  }
  track.spans.reserve(expected);

  WorkState w;
  // Each entry is dropped once used: its memory serves the spans being made.
  for (size_t at = 0; !entries.empty(); ++at, entries.pop_front()) {
    Entry& e = entries.front();
    if (!on_branch[at]) continue;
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
            if (ev.model) {
              span.model = track.texts.add(*ev.model);
              if (!w.first_model) w.first_model = ev.model;
              // Usually the name as it is: one copy serves both.
              std::string label = clip_text(*ev.model, 80);
              span.label = label == *ev.model ? *span.model : track.texts.add(label);
            } else {
              span.label = "model";
            }
            span.detail = ev.detail;
            span.is_error = ev.is_error;
            span.id = track.texts.join({track.id, ":", id});
            span.entry_id = span.id.substr(track.id.size() + 1);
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

}  // namespace kestrun::stats
