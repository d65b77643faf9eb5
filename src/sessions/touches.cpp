// Files touched by sub-agents: completed edit/write/apply_patch calls and
// results that produced images, paired call to result by id.
#include <deque>
#include <limits>
#include <unordered_map>

#include "core/text/unicode_text.hpp"
#include "src/sessions/line_json.hpp"
#include "src/sessions/sessions.hpp"
#include "src/sessions/text.hpp"

namespace kestrun::sessions {

namespace {

// Limit per session file; beyond it the oldest touches are dropped.
constexpr size_t kMaxTouches = 200;

// A call seen in an assistant message, held under its id until the matching result arrives. The
// arguments are already reduced, so large edit texts are not kept in memory.
struct PendingToolCall {
  std::optional<int64_t> started_at;
  json args;
};

bool is_file_tool(std::string_view name) {
  return name == "edit" || name == "write" || name == "apply_patch";
}

// The pointer refers into `obj` and is usable only while that value lives unchanged. A key holding
// JSON null still gives a pointer, so callers test the type as well.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A timestamp counts only as an integer that fits 64 signed bits.
std::optional<int64_t> message_timestamp(const json& msg) {
  const json* v = member(msg, "timestamp");
  if (!v) return std::nullopt;
  // The library's integer test is also true for unsigned values, hence the second condition.
  // Unsigned ones are range-checked below: 9223372036854775807 passes, one more gives none.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(u);
    }
  }
  return std::nullopt;
}

// Copies the named keys that are present and not null; a value that is not an object gives an
// empty object.
json pick_keys(const json& value, std::initializer_list<const char*> keys) {
  json out = json::object();
  if (!value.is_object()) return out;
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it != value.end() && !it->is_null()) out[key] = *it;
  }
  return out;
}

// The "*** " lines of a patch, the markers that name its files.
std::string patch_markers(const std::string& input) {
  std::string out;
  bool any = false;
  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    size_t end = nl == std::string::npos ? input.size() : nl;
    std::string_view line(input.data() + start, end - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // White space before the marker is ignored for the test but kept in the output. From the lines
    // "*** Update File: a.txt", "@@", "+x" only the first remains.
    if (trim_unicode_space_start(line).starts_with("*** ")) {
      if (any) out.push_back('\n');
      out.append(line);
      any = true;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Shrinks a call's arguments to what identifies the touched files. Each element of `edits` stays
// in place but keeps only its "op", so the list's length and order survive; an element without one
// becomes an empty object.
json argument_summary(const std::string& tool, const json* arguments) {
  json args = arguments ? *arguments : json(nullptr);
  json out = pick_keys(args, {"path", "file"});
  if (const json* edits = member(args, "edits"); edits && edits->is_array()) {
    json reduced = json::array();
    for (const auto& e : *edits) reduced.push_back(pick_keys(e, {"op"}));
    out["edits"] = std::move(reduced);
  }
  if (tool == "apply_patch") {
    if (const json* input = member(args, "input"); input && input->is_string()) {
      out["input"] = patch_markers(input->get_ref<const std::string&>());
    }
  }
  return out;
}

// Shrinks a result's details in the same way and merges two image lists, the direct one first and
// then the one under xdev.inner. "imagePaths" is set only when at least one string was found, and
// the scan relies on its mere presence to recognise a result with images.
json details_summary(const json* details) {
  if (!details) return json::object();
  json out = pick_keys(*details, {"resolvedPath", "path", "op"});
  if (!details->is_object()) return out;
  if (const json* per = member(*details, "perFileResults"); per && per->is_array()) {
    json reduced = json::array();
    for (const auto& r : *per) reduced.push_back(pick_keys(r, {"path", "op"}));
    out["perFileResults"] = std::move(reduced);
  }
  json images = json::array();
  auto take_strings = [&](const json* arr) {
    if (!arr || !arr->is_array()) return;
    for (const auto& el : *arr) {
      if (el.is_string()) images.push_back(el);
    }
  };
  take_strings(member(*details, "imagePaths"));
  if (const json* xdev = member(*details, "xdev")) {
    if (const json* inner = member(*xdev, "inner")) take_strings(member(*inner, "imagePaths"));
  }
  if (!images.empty()) out["imagePaths"] = std::move(images);
  return out;
}

}  // namespace

// Reads the file once from the start. Assistant messages fill `pending`, and each tool result
// takes its call out again and may become an item, so items follow the order of the results. Calls
// still without a result at the end are left out.
Result<std::vector<json>> scan_file_touches(std::string_view path) {
  auto opened = open_session_file(path);
  if (!opened) return fail(opened.error());
  SessionFile file = std::move(*opened);

  std::deque<json> items;
  std::unordered_map<std::string, PendingToolCall> pending;
  uint64_t unused = 0;
  while (auto line = read_complete_line(file, unused)) {
    // A cheap text search spares most parsing work on other lines. The words may also occur inside
    // ordinary text, so role and type are still checked on the parsed document.
    if (line->find("\"toolCall\"") == std::string::npos &&
        line->find("\"toolResult\"") == std::string::npos) {
      continue;
    }
    // Bounded in depth: the summaries below copy parts of it recursively.
    auto parsed = parse_json_bounded(*line);
    if (!parsed || !parsed->is_object()) continue;
    const json& doc = *parsed;
    const json* msg = member(doc, "message");
    if (!msg || !msg->is_object() || msg->empty()) continue;
    const json* role = member(*msg, "role");
    if (!role || !role->is_string()) continue;

    if (*role == "assistant") {
      auto started = message_timestamp(*msg);
      const json* content = member(*msg, "content");
      if (!content || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object() || part.empty()) continue;
        std::string name = text_member(part, "name");
        const json* id = member(part, "id");
        if (text_member(part, "type") != "toolCall" || !id || !id->is_string() ||
            !is_file_tool(name)) {
          continue;
        }
        // A repeated id replaces the earlier call that is still waiting.
        pending[id->get<std::string>()] =
            PendingToolCall{started, argument_summary(name, member(part, "arguments"))};
      }
    } else if (*role == "toolResult") {
      const json* call_id = member(*msg, "toolCallId");
      if (!call_id || !call_id->is_string()) continue;
      std::optional<PendingToolCall> call;
      if (auto it = pending.find(call_id->get_ref<const std::string&>()); it != pending.end()) {
        // The call is removed before the error check, so a failed result uses it up too and a
        // later result with the same id finds none.
        call = std::move(it->second);
        pending.erase(it);
      }
      std::string name = text_member(*msg, "toolName");
      json details = details_summary(member(*msg, "details"));
      auto ended = message_timestamp(*msg);
      if (const json* err = member(*msg, "isError"); err && err->is_boolean() && err->get<bool>()) {
        continue;
      }
      bool keep = false;
      if (is_file_tool(name)) {
        const json* p = call ? member(call->args, "path") : nullptr;
        bool virtual_path =
            p && p->is_string() && p->get_ref<const std::string&>().starts_with("xd://");
        keep = !virtual_path;
      }
      // Images admit results of other tools as well. Their calls were never stored as pending, so
      // such an item normally has empty args.
      if (!keep) keep = details.contains("imagePaths");
      if (!keep) continue;
      // The start is the time of the message holding the call, otherwise the result's own time,
      // otherwise 0. A result at 5000 without a call thus starts and ends at 5000.
      int64_t started_at = 0;
      if (call && call->started_at) {
        started_at = *call->started_at;
      } else if (ended) {
        started_at = *ended;
      }
      json item = json::object();
      item["id"] = *call_id;
      item["name"] = name;
      item["startedAt"] = started_at;
      item["endedAt"] = ended ? json(*ended) : json(nullptr);
      item["args"] = call ? std::move(call->args) : json::object();
      item["details"] = std::move(details);
      items.push_back(std::move(item));
      // One item is added at a time, so removing one from the front is enough to stay within the
      // limit.
      if (items.size() > kMaxTouches) items.pop_front();
    }
  }
  return std::vector<json>(std::make_move_iterator(items.begin()),
                           std::make_move_iterator(items.end()));
}

// A file that cannot be opened is left out of the answer without failing the others, while one
// without touches gets an empty array. A path given twice is scanned twice but ends up as one key.
CmdResult<json> subagent_file_touches(const std::vector<std::string>& paths) {
  json out = json::object();
  for (const auto& p : paths) {
    auto scanned = scan_file_touches(p);
    if (!scanned) continue;
    json list = json::array();
    for (auto& item : *scanned) list.push_back(std::move(item));
    out[p] = std::move(list);
  }
  return out;
}

}  // namespace kestrun::sessions
