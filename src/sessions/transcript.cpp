// The transcript commands: every entry of a session file, the active path
// through the conversation tree, and the messages along it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <simdjson.h>

#include "core/files/fd_io.hpp"
#include "core/memory/large_buffer.hpp"
#include "core/text/utf8.hpp"
#include "src/sessions/entry_lines.hpp"
#include "src/sessions/message_json.hpp"
#include "src/sessions/raw_message.hpp"
#include "src/sessions/sessions.hpp"
#include "src/sessions/shared_parser.hpp"

namespace kestrun::sessions {

namespace {

// The entries of a whole file and the active path through them. The file stays
// open so that message lines can be read again from the same file.
struct Transcript {
  SessionFile file;
  std::vector<SessionEntry> entries;
  std::vector<size_t> path;
  uint64_t offset = 0;
};

// Calls fn(line, offset, room) for every complete line of the file from its
// current position: `line` with its newline, `offset` its place in the file,
// `room` the bytes readable from the line's start (always more than its length
// plus simdjson's padding, so it parses in place). The file is read in large
// blocks and a line is never copied, except the unfinished tail of a block,
// moved to the front for the next one. Returns the bytes of the complete
// lines; reading ends at the end of the file, at a read error, or before a
// last line without newline. (Not core's for_each_line: that one hands over
// a last line without newline, and neither a line's offset nor the padding
// behind it.)
template <class Fn>
uint64_t for_each_complete_line(int fd, Fn&& fn) {
  constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
  // Reads from the page cache go as fast in 256 KiB as in megabytes, and on a
  // busy machine every fresh page costs more than the bytes it holds.
  size_t capacity = 256 << 10;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
  size_t length = 0;  // bytes held, from the first unconsumed one
  uint64_t base = 0;  // file offset of buffer[0]
  while (true) {
    if (length == capacity) {
      // One line longer than the block: the block grows to hold it.
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2 + kPadding);
      std::memcpy(bigger.get(), buffer.get(), length);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n;
    do {
      n = ::read(fd, buffer.get() + length, capacity - length);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    char* data = buffer.get();
    size_t scan = length;
    length += static_cast<size_t>(n);
    size_t start = 0;
    while (const void* nl = std::memchr(data + scan, '\n', length - scan)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      fn(std::string_view(data + start, end - start), base + start, capacity + kPadding - start);
      start = scan = end;
    }
    std::memmove(data, data + start, length - start);
    length -= start;
    base += start;
  }
  return base;
}

bool has_composed_or_message(const SessionEntry& e) {
  return e.type && *e.type != "model_change" && *e.type != "thinking_level_change";
}

// Reads every entry of the file. With `messages`, each displayable entry's
// message is also written there as it is read, after a comma (its span is
// kept in the entry), so the file is read only once and no line is copied.
Result<Transcript> build_transcript(const std::string& path, std::string* messages = nullptr) {
  auto opened = open_session_file(path);
  if (!opened) return fail(opened.error());
  Transcript t;
  t.file = std::move(*opened);
  if (messages) {
    // Reserved pages that stay unused cost no memory; the messages rarely
    // outgrow their file.
    struct stat st;
    if (::fstat(t.file.fd(), &st) == 0 && st.st_size > 0) {
      reserve_large(*messages, messages->size() + static_cast<size_t>(st.st_size) +
                                   static_cast<size_t>(st.st_size) / 8 + 4096);
      // Entries average well over a kilobyte; growing the list by copies
      // would touch fresh memory again and again.
      t.entries.reserve(static_cast<size_t>(st.st_size) / 1024 + 16);
    }
  }
  auto add = [&](std::string_view line, uint64_t at, uint64_t length,
                 std::optional<SessionEntry> entry, size_t room, bool checked) {
    if (!entry) return;
    entry->line_offset = at;
    entry->line_length = length;
    if (messages && has_composed_or_message(*entry)) {
      messages->push_back(',');
      size_t start = messages->size();
      bool added = false;
      if (*entry->type == "message") {
        // Lines that passed the full parse as they are go through the light
        // scan; repaired or re-parsed ones through the exact reader.
        auto raw = checked ? scan_raw_message(line) : raw_message(line, room);
        if (raw) {
          messages->append(*raw);
          added = true;
        }
      }
      if (!added) added = append_entry_message(*messages, *entry->type, line);
      if (added) {
        entry->message_start = start;
        entry->message_length = messages->size() - start;
      } else {
        messages->resize(start - 1);
      }
    }
    t.entries.push_back(std::move(*entry));
  };
  t.offset =
      for_each_complete_line(t.file.fd(), [&](std::string_view line, uint64_t at, size_t room) {
        simdjson::dom::element doc;
        auto err = line_parser().parse(line.data(), line.size(), false).get(doc);
        if (err == simdjson::UTF8_ERROR) {
          // Invalid UTF-8 is replaced first, as every line reader here does.
          std::string text = utf8_lossy(line);
          add(text, at, line.size(), parse_entry_line(text, KeepLine::ModelOnly), 0, false);
          return;
        }
        if (number_fallback(err)) {
          add(line, at, line.size(), parse_entry_line(line, KeepLine::ModelOnly), room, false);
          return;
        }
        simdjson::dom::object obj;
        if (err || doc.get_object().get(obj)) return;
        add(line, at, line.size(), entry_from_object(obj, line, KeepLine::ModelOnly), room, true);
      });
  auto& entries = t.entries;
  if (entries.empty()) return t;

  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) by_id[entries[i].id] = i;

  const SessionEntry& last = entries.back();
  std::optional<size_t> leaf;
  if (!last.active_leaf_id) return t;
  if (*last.active_leaf_id == last.id) {
    leaf = entries.size() - 1;
  } else if (auto it = by_id.find(*last.active_leaf_id); it != by_id.end()) {
    leaf = it->second;
  } else {
    for (size_t i = entries.size(); i-- > 0;) {
      if (entries[i].active_leaf_id && *entries[i].active_leaf_id == entries[i].id) {
        leaf = i;
        break;
      }
    }
  }
  if (!leaf) return t;
  t.path.push_back(*leaf);
  // At most as many steps as entries: a cycle of parent links ends there.
  while (t.path.size() < entries.size()) {
    const SessionEntry& at = entries[t.path.back()];
    if (!at.parent_id) break;
    auto it = by_id.find(*at.parent_id);
    if (it == by_id.end()) break;
    t.path.push_back(it->second);
  }
  std::reverse(t.path.begin(), t.path.end());
  return t;
}

// Reads byte ranges of the open file through a 1 MiB window; the path mostly
// runs forward through the file, so most lines come from the window.
class RangeReader {
 public:
  explicit RangeReader(int fd) : fd_(fd) {}

  // The line as text (invalid UTF-8 replaced), or none when it cannot be read.
  std::optional<std::string_view> line(uint64_t offset, uint64_t length) {
    if (offset < start_ || offset + length > start_ + data_.size()) {
      if (!fill(offset, std::max<uint64_t>(length, kWindow))) return std::nullopt;
      if (offset + length > start_ + data_.size()) return std::nullopt;
    }
    std::string_view raw(data_.data() + (offset - start_), length);
    if (fast_utf8_valid(raw)) return raw;
    lossy_ = utf8_lossy(raw);
    return std::string_view(lossy_);
  }

 private:
  static constexpr uint64_t kWindow = 1 << 20;

  bool fill(uint64_t offset, uint64_t length) {
    data_.resize(length);
    auto got = read_at(fd_, offset, data_);
    if (!got) {
      data_.clear();
      return false;
    }
    data_.resize(*got);
    start_ = offset;
    return true;
  }

  int fd_;
  uint64_t start_ = 0;
  std::string data_;
  std::string lossy_;
};

// Calls `emit` with each message of the path, root first.
template <class Emit>
void for_each_path_value(Transcript& t, Emit&& emit) {
  RangeReader reader(t.file.fd());
  std::vector<bool> used(t.entries.size(), false);
  for (size_t i : t.path) {
    SessionEntry& e = t.entries[i];
    if (!e.has_value() || used[i]) continue;
    used[i] = true;
    if (!e.line.empty()) {
      emit(e, std::string_view(e.line));
    } else if (auto text = reader.line(e.line_offset, e.line_length)) {
      emit(e, *text);
    }
  }
}

}  // namespace

CmdResult<json> session_transcript(const std::string& path) {
  auto built = build_transcript(path);
  if (!built) return fail(CommandError(built.error()));
  Transcript& t = *built;
  json messages = json::array();
  for_each_path_value(t, [&](const SessionEntry&, std::string_view line) {
    if (auto value = parse_line_value(line)) {
      if (auto msg = entry_to_message(std::move(*value))) messages.push_back(std::move(*msg));
    }
  });
  json out = {{"messages", std::move(messages)}, {"offset", t.offset}};
  if (auto model = latest_entry_field(t.entries, t.path, "model_change", "model")) {
    out["model"] = *model;
  }
  if (auto level =
          latest_entry_field(t.entries, t.path, "thinking_level_change", "thinkingLevel")) {
    out["thinkingLevel"] = *level;
  }
  return out;
}

CmdResult<std::string> session_transcript_serialized(const std::string& path) {
  // The messages are written while the file is read; the ones on the path are
  // then moved together in place, so the answer is the one large string.
  std::string out = "{\"messages\":[";
  const size_t head = out.size();
  auto built = build_transcript(path, &out);
  if (!built) return fail(CommandError(built.error()));
  Transcript& t = *built;

  std::vector<bool> used(t.entries.size(), false);
  std::vector<size_t> shown;
  shown.reserve(t.path.size());
  bool forward = true;
  uint64_t last_start = 0;
  for (size_t i : t.path) {
    const SessionEntry& e = t.entries[i];
    if (used[i] || e.message_length == 0) continue;
    used[i] = true;
    forward = forward && e.message_start > last_start;
    last_start = e.message_start;
    shown.push_back(i);
  }
  size_t write = head;
  if (forward) {
    // Every message sits after its comma and after everything written so far.
    for (size_t i : shown) {
      const SessionEntry& e = t.entries[i];
      if (write > head) out[write++] = ',';
      std::memmove(out.data() + write, out.data() + e.message_start, e.message_length);
      write += e.message_length;
    }
    out.resize(write);
  } else {
    // A path that runs back through the file (parents written after their
    // children): copied out in path order.
    std::string ordered = out.substr(0, head);
    for (size_t i : shown) {
      const SessionEntry& e = t.entries[i];
      if (ordered.size() > head) ordered.push_back(',');
      ordered.append(out, e.message_start, e.message_length);
    }
    out = std::move(ordered);
  }
  out += "],\"offset\":" + std::to_string(t.offset);
  append_model_fields(out, t.entries, t.path);
  out += "}";
  return out;
}

}  // namespace kestrun::sessions
