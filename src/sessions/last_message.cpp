/*
 * Finds the newest user or assistant text in each requested session file by reading backwards from
 * its end. session_last_messages() resolves each path, accepts only files two levels below a
 * session root, and asks the cache before scan_tail() reads anything. scan_tail() tries growing
 * windows and hands single lines to line_message(), which filters them and relies on parse_entry()
 * for their shape. The cache is shared by all callers behind one mutex, which is not held while a
 * file is read.
 */
#include "src/sessions/last_message.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "core/files/dirs.hpp"
#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/json/escape.hpp"
#include "core/text/unicode_text.hpp"
#include "core/text/utf8.hpp"
#include "src/sessions/line_json.hpp"
#include "src/sessions/sessions.hpp"
#include "src/sessions/text.hpp"

namespace kestrun::sessions {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The window doubles from the first to the last size: 64, 128, 256, then 512 KiB.
constexpr uint64_t kFirstWindow = 65536;
constexpr uint64_t kLastWindow = 524288;
constexpr size_t kPreviewChars = 600;

// An empty `last` is an answer too: it records that the file has no message to show, so an
// unchanged file is not scanned again.
struct CachedLastMessage {
  std::optional<LastMessage> last;
  uint64_t mtime_ms = 0;
  uint64_t size = 0;
};

// Guards cache(); hold it for each access to the map.
std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<std::string, CachedLastMessage>& cache() {
  static std::unordered_map<std::string, CachedLastMessage> map;
  return map;
}

// Joins the text parts with a blank line between them and skips parts of other types. Content that
// is neither string nor array gives an empty text, which line_message() then rejects.
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    auto t = part.find("text");
    if (type == part.end() || !type->is_string() || *type != "text") continue;
    if (t == part.end() || !t->is_string()) continue;
    if (!first) text += "\n\n";
    text += t->get_ref<const std::string&>();
    first = false;
  }
  return text;
}

std::optional<LastMessage> line_message(std::string_view line) {
  if (!utf8_valid(line)) return std::nullopt;
  // A cheap search that spares most lines the JSON parse. It matches only the compact spelling,
  // without a space after the colon; the parsed role is still checked below, as the words may
  // stand elsewhere in the line.
  if (line.find("\"role\":\"user\"") == std::string_view::npos &&
      line.find("\"role\":\"assistant\"") == std::string_view::npos) {
    return std::nullopt;
  }
  auto entry = last_message::parse_entry(line);
  if (!entry || entry->type != "message" || !entry->message) return std::nullopt;
  const auto& msg = *entry->message;
  LastMessage out;
  if (msg.role == "user") {
    // A user message with a parentIrc object is passed over, so the scan goes on to an older line;
    // a parentIrc of another type doesn't count.
    if (msg.parent_irc && msg.parent_irc->is_object()) return std::nullopt;
    out.user = true;
  } else if (msg.role != "assistant") {
    return std::nullopt;
  }
  std::string text = content_text(msg.content);
  // Blank text doesn't qualify. The trimming serves only this test; the preview keeps its leading
  // space.
  if (trim_unicode_space_start(text).empty()) return std::nullopt;
  out.text = std::string(take_scalars(text, kPreviewChars));
  return out;
}

std::vector<fs::path> session_roots() {
  std::vector<fs::path> roots;
  std::vector<fs::path> candidates{agent_dir() / "sessions"};
  if (auto dir = windows_agent_dir()) candidates.push_back(*dir / "sessions");
  for (const auto& c : candidates) {
    std::error_code ec;
    auto canonical = fs::canonical(c, ec);
    // A folder that doesn't exist can't be resolved and is left out. The roots are canonical
    // because they are compared with canonical paths.
    if (!ec) roots.push_back(std::move(canonical));
  }
  return roots;
}

}  // namespace

json to_json(const LastMessage& last) {
  return json{{"user", last.user}, {"text", last.text}};
}

// Writes the text by hand because nlohmann's default object sorts its keys, which would put "text"
// before "user".
CmdResult<std::string> session_last_messages_serialized(const std::vector<std::string>& paths) {
  auto found = session_last_messages(paths);
  if (!found) return fail(std::move(found).error());
  // The outer keys carry no order; each preview is {user, text} in that order.
  std::string out = "{";
  for (const auto& [path, last] : found->items()) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    append_json_escaped(out, path);
    out += last.at("user").get<bool>() ? "\":{\"user\":true,\"text\":\""
                                       : "\":{\"user\":false,\"text\":\"";
    append_json_escaped(out, last.at("text").get_ref<const std::string&>());
    out += "\"}";
  }
  out.push_back('}');
  return out;
}

namespace last_message {

std::optional<Entry> parse_entry(std::string_view line) {
  // A repeated key in these places refuses the line, at the root and inside "message"; repeats
  // elsewhere are accepted.
  static const std::vector<UniqueKeys> kWatch = {{{}, {"type", "message"}},
                                                 {{"message"}, {"role", "content", "parentIrc"}}};
  auto doc = parse_json_strict(line, kWatch);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto type = doc->find("type");
  if (type == doc->end() || !type->is_string()) return std::nullopt;
  Entry entry;
  entry.type = type->get<std::string>();
  auto message = doc->find("message");
  // An entry without a message is still well formed, whereas a message that is not an object, or
  // has no string role, refuses the whole line.
  if (message == doc->end() || message->is_null()) return entry;
  if (!message->is_object()) return std::nullopt;
  auto role = message->find("role");
  if (role == message->end() || !role->is_string()) return std::nullopt;
  Msg msg;
  msg.role = role->get<std::string>();
  if (auto c = message->find("content"); c != message->end()) msg.content = std::move(*c);
  if (auto p = message->find("parentIrc"); p != message->end() && !p->is_null()) {
    msg.parent_irc = std::move(*p);
  }
  entry.message = std::move(msg);
  return entry;
}

// The outer optional is empty when the file can't be opened or read, the inner one when no message
// was found; the caller caches only the second case.
std::optional<std::optional<LastMessage>> scan_tail(const fs::path& path, uint64_t size) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const int fd = opened->fd.get();
  std::string data;
  for (uint64_t window = kFirstWindow;; window *= 2) {
    // For 200000 bytes the starts are 134464, then 68928, then 0. Each round reads its whole
    // window again.
    uint64_t start = size >= window ? size - window : 0;
    data.assign(size - start, '\0');
    auto got = read_at(fd, start, data);
    if (!got) return std::nullopt;
    data.resize(*got);  // fewer bytes when the file became shorter
    std::string_view rest(data);
    // A window that begins inside the file may begin inside a line, so everything up to the first
    // newline is dropped. Without a newline nothing is left, and a larger window is tried.
    if (size > window) {
      size_t nl = rest.find('\n');
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // Takes lines from the end, so the first match is the newest.
    while (true) {
      size_t nl = rest.rfind('\n');
      std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      if (auto found = line_message(piece)) return std::optional<LastMessage>(std::move(found));
      if (nl == std::string_view::npos) break;
      rest = rest.substr(0, nl);
    }
    if (size <= window || window >= kLastWindow) break;
  }
  return std::optional<LastMessage>();
}

void clear_cache() {
  std::lock_guard<std::mutex> guard(cache_lock());
  cache().clear();
}

}  // namespace last_message

// A path that fails a check is left out of the answer instead of failing the command. Answers are
// keyed by the path as given, the cache by the canonical one, so two spellings of a file share one
// scan.
CmdResult<json> session_last_messages(const std::vector<std::string>& paths) {
  auto roots = session_roots();
  json out = json::object();
  for (const auto& given : paths) {
    // The system would resolve only the part before a NUL: another file.
    if (given.find('\0') != std::string::npos) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (ec) continue;
    fs::path parent = canonical.parent_path();
    if (!canonical.has_relative_path() || parent == canonical || !parent.has_relative_path()) {
      continue;
    }
    fs::path grandparent = parent.parent_path();
    if (!has_jsonl_extension(canonical.filename().native())) continue;
    bool in_root = false;
    // Only root/folder/file.jsonl passes, with links already resolved; files directly in a root or
    // deeper down are skipped.
    for (const auto& r : roots) in_root = in_root || grandparent == r;
    if (!in_root) continue;

    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0) continue;
    // Taken before the scan: if the file changes meanwhile, the next call sees other values and
    // scans again.
    uint64_t mtime = modified_ms(st), size = static_cast<uint64_t>(st.st_size);
    const std::string key = canonical.native();
    {
      std::lock_guard<std::mutex> guard(cache_lock());
      auto it = cache().find(key);
      if (it != cache().end() && it->second.mtime_ms == mtime && it->second.size == size) {
        if (it->second.last) out[given] = to_json(*it->second.last);
        continue;
      }
    }
    auto scanned = last_message::scan_tail(canonical, size);
    // Not cached, so a failed read is tried again on the next call.
    if (!scanned) continue;
    {
      std::lock_guard<std::mutex> guard(cache_lock());
      cache()[key] = CachedLastMessage{*scanned, mtime, size};
    }
    if (*scanned) out[given] = to_json(**scanned);
  }
  return out;
}

}  // namespace kestrun::sessions
