// The session file tree of a trace: each file and its sub-session folders,
// depth first, and the signature that changes with any of them.
#include "src/stats/trace.hpp"
#include "src/stats/trace_reading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "core/text/utf8.hpp"
#include "src/stats/real_order.hpp"
#include "src/stats/session_list.hpp"
#include "src/stats/stats.hpp"
#include "src/stats/timestamps.hpp"

namespace kestrun::stats {

// Turns a session file and the folders under it into a flat list of tracks, and sums up the same
// folders as a text that shows when they change. collect_session_tracks reads a file into a track,
// appends it, recurses into the folder named by the file's stem, then gives the parent a span for
// its children. subsession_signature walks those folders too but takes only names and modification
// times, without opening a session file. Both rely on list_names for a stable order and on
// is_session_name to choose files.
bool errno_not_found(int err) {
  return err == ENOENT || err == ENOTDIR;
}

namespace {

// Also works on a whole path: "/s/a.jsonl" and "/s/a.jsonl.gz" both give "/s/a", which is the
// folder of that file's sub-sessions. The result is a view into the argument, so callers that keep
// it copy it into a string.
std::string_view session_stem(std::string_view name) {
  if (name.ends_with(".jsonl.gz")) return name.substr(0, name.size() - 9);
  if (name.ends_with(".jsonl")) return name.substr(0, name.size() - 6);
  return name;
}

double unpriced_count(sqlite3* db, const std::string& file) {
  if (!db) return 0;
  // TOTAL gives 0.0 when no row matches, where SUM would give NULL.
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
    // An error while stepping ends the list early and keeps the names read so far; only a failure
    // to open the folder is returned.
    if (ec) break;
    names.push_back(utf8_lossy(it->path().filename().native()));
  }
  // Folder order is up to the file system, so without the sort the tracks and the signature could
  // differ between two runs over the same files.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_advisor_name(std::string_view name) {
  return name == "__advisor.jsonl" || (name.starts_with("__advisor.") && name.ends_with(".jsonl"));
}

// Works in two passes: first the links recorded in the track's own entries, then the child files
// that no link named. It never adds to `tracks`, so the references into that list stay valid
// throughout.
void add_subagent_spans(std::vector<TraceTrack>& tracks, size_t self,
                        const std::vector<std::pair<std::string, size_t>>& children) {
  std::unordered_map<std::string, char> linked;
  std::vector<TraceSpan> added;
  const TraceTrack& track = tracks[self];
  TraceTexts& texts = tracks[self].texts;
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
    // The child's own times win over the reported duration. Without them, a link at time 10000
    // with a duration of 2500 gives a span from 7500 to 10000, and a link with neither gives no
    // span.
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
    span.id = texts.join({track.id, ":", link.entry_id, ":", link.id});
    span.label = texts.add(clip_text(link.agent ? *link.agent : link.id, 80));
    if (link.task && !link.task->empty()) span.detail = texts.add(clip_text(*link.task, 160));
    // Cut out of the id just joined: for "main:e5:job1" the entry id starts at 4 + 1 and is 2
    // long, giving "e5".
    if (!link.entry_id.empty())
      span.entry_id = span.id.substr(track.id.size() + 1, link.entry_id.size());
    if (child) {
      span.child_track_id = texts.add(child->id);
      if (child->model && !child->model->empty()) span.model = texts.add(*child->model);
    }
    span.kind = "subagent";
    added.push_back(std::move(span));
  }
  for (const auto& [stem, idx] : children) {
    const TraceTrack& child = tracks[idx];
    // A child already drawn through a link must not get a second span, and one without both times
    // has no place on the time line.
    if (linked.contains(stem) || !child.first_span_start || !child.last_span_end) continue;
    TraceSpan span;
    span.id = texts.join({track.id, ":sub:", stem});
    span.label = texts.add(clip_text(child.agent ? *child.agent : child.label, 80));
    span.child_track_id = texts.add(child.id);
    if (child.model && !child.model->empty()) span.model = texts.add(*child.model);
    span.kind = "subagent";
    span.start = *child.first_span_start;
    span.end = nan_max(span.start, *child.last_span_end);
    added.push_back(std::move(span));
  }
  auto& spans = tracks[self].spans;
  spans.reserve(spans.size() + added.size());  // no-op when sized ahead, as it is
  for (auto& s : added) spans.push_back(std::move(s));
}

}  // namespace

// Returns the index of the file's track, or nothing when the path was visited before or the file
// is gone. It is an index and not a reference because the recursion appends to `tracks`, which may
// move them.
Result<std::optional<std::size_t>, FileError> collect_session_tracks(
    const fs::path& path, const std::string& track_id, const std::optional<std::string>& parent_id,
    unsigned depth, VisitedSet& visited, std::vector<TraceTrack>& tracks, sqlite3* db) {
  if (!visited.insert(path).second) return std::optional<std::size_t>();
  const std::string text = utf8_lossy(path.native());
  // The sub-session folder is listed first: each of its session files may
  // add one span to this track, and the track's spans are sized for them.
  const std::string folder(session_stem(text));
  Result<std::vector<std::string>, int> names = std::vector<std::string>();
  size_t child_files = 0;
  // Files are read down to depth 6 but folders are listed only down to depth 5; at depth 6 `names`
  // stays an empty success. A listing error is held until the file itself has been read.
  if (depth < 6) {
    names = list_names(folder);
    if (names)
      child_files = static_cast<size_t>(std::count_if(
          names->begin(), names->end(), [](const std::string& n) { return is_session_name(n); }));
  }
  {
    trace_reading::Header header;
    trace_reading::Entries entries;
    TraceTexts texts;
    auto read = trace_reading::read_session_file(path, header, entries, texts);
    if (!read) {
      if (read.error().not_found) return std::optional<std::size_t>();
      return fail(std::move(read).error());
    }
    const double unpriced = unpriced_count(db, text);
    tracks.push_back(trace_reading::track_from_entries(std::move(header), std::move(entries),
                                                       std::move(texts), track_id, parent_id,
                                                       unpriced, text, child_files));
  }  // the file's bytes go before its children are read
  const size_t self = tracks.size() - 1;

  std::vector<std::pair<std::string, size_t>> children;
  if (depth < 6) {
    // Having no folder is the normal case of a session without sub-sessions; any other listing
    // error fails the whole collection.
    if (!names && !errno_not_found(names.error())) {
      return fail(FileError{false, std::strerror(names.error())});
    }
    if (names) {
      for (const std::string& name : *names) {
        if (!is_session_name(name)) continue;
        const std::string stem(session_stem(name));
        // Children of "main" use the bare stem, deeper ones the path: "job1", then "job1/job2".
        const std::string child_id = track_id == "main" ? stem : track_id + "/" + stem;
        auto child = collect_session_tracks(fs::path(folder) / name, child_id, track_id, depth + 1,
                                            visited, tracks, db);
        if (!child) return child;
        if (!*child) continue;
        TraceTrack& c = tracks[**child];
        // Set here since the child's label is built from its file name: agent "scout" in
        // "job1.jsonl" gives "scout job1".
        c.label = is_advisor_name(name)
                      ? std::string("Advisor")
                      : clip_text((c.agent ? *c.agent : std::string("agent")) + " " + stem, 80);
        children.emplace_back(stem, **child);
      }
    }
  }
  // Must follow the loop, since the spans take their times from finished child tracks; the sort
  // then puts the appended spans in place.
  add_subagent_spans(tracks, self, children);
  sort_spans(tracks[self].spans);
  return std::optional<std::size_t>(self);
}

// Two files, one of them vanished, give a text like "n=2,a.jsonl@1700,b.jsonl@gone". The file at
// `path_text` is not part of it, only its folder's contents. An unlisted folder gives "", while
// one without session files gives "n=0".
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
    // The braces keep a nested folder's files apart from the files that follow at this level.
    if (!sub.empty()) out += "," + name + "/{" + sub + "}";
  }
  return out;
}

}  // namespace kestrun::stats
