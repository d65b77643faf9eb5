// The tail command: the entries appended to a session file since an offset
// the interface already read, or a reset when the file changed beneath it.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>

#include <simdjson.h>

#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"
#include "src/sessions/message_json.hpp"
#include "src/sessions/sessions.hpp"

namespace kestrun::sessions {

namespace {

// Bounds the backward search for the last entry before the offset. With offset 3000000 the window
// covers bytes 1951424 to 2999999.
constexpr uint64_t kLookBack = 1048576;
constexpr const char* kReadFailed = "Não foi possível ler a sessão: ";

constexpr std::string_view kResetReply = R"({"messages":[],"offset":0,"reset":true})";

}  // namespace

// Works in three stages: the offset is checked against the file, the whole lines after it are
// parsed, and the new entries must then continue the branch that was active at the offset. A
// mismatch in the first or last stage gives the reset reply, while a failed open, stat or read
// there is an error.
CmdResult<std::string> session_tail_serialized(const std::string& path, uint64_t offset) {
  auto opened = open_session_file(path);
  if (!opened) return fail(CommandError(opened.error()));
  SessionFile file = std::move(*opened);

  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(CommandError(kReadFailed + os_error_text(errno)));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < offset) return std::string(kResetReply);
  // An offset is accepted only right after a newline. The check comes before the equal-size
  // answer, so it also covers a file with nothing appended.
  if (offset != 0) {
    char byte = 0;
    auto got = read_at(file.fd(), offset - 1, std::span(&byte, 1));
    if (!got) return fail(CommandError(kReadFailed + os_error_text(got.error())));
    // A file that shrank between the size and this read has no byte there.
    if (*got == 0) return std::string(kResetReply);
    if (byte != '\n') return std::string(kResetReply);
  }
  if (size == offset) {
    return "{\"messages\":[],\"offset\":" + std::to_string(offset) + ",\"reset\":false}";
  }
  if (!file.seek(offset)) return fail(CommandError(kReadFailed + os_error_text(errno)));

  std::vector<SessionEntry> added;
  uint64_t counted = 0;
  // Each whole line adds to the count, entry or not. A last line still lacking its newline adds
  // nothing, so the returned offset stops before it and the next call reads it from its start.
  while (auto line = read_complete_line(file, counted)) {
    if (auto entry = parse_session_entry(*line)) added.push_back(std::move(*entry));
  }
  file = SessionFile();

  // The leaf the caller last saw: the last entry line before the offset.
  std::optional<std::string> leaf;
  bool known = false;
  if (offset > 0) {
    uint64_t start = offset > kLookBack ? offset - kLookBack : 0;
    if (auto reopened = open_regular_file(fs::path(path))) {
      std::string window(offset - start, '\0');
      auto got = read_at(reopened->fd.get(), start, window);
      reopened->fd.reset();
      // A window cut short by a file that shrank meanwhile is not read.
      if (got && *got == window.size()) {
        std::string text = simdjson::validate_utf8(window.data(), window.size())
                               ? std::move(window)
                               : utf8_lossy(window);
        std::string_view rest(text);
        // Goes through the lines from the end until one parses as an entry. The window ends in the
        // newline checked above, so the first piece is empty.
        while (true) {
          size_t nl = rest.rfind('\n');
          std::string_view piece = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
          if (auto entry = parse_session_entry(piece)) {
            leaf = entry->active_leaf_id;
            known = true;
            break;
          }
          if (nl == std::string_view::npos) break;
          rest = rest.substr(0, nl);
        }
        if (!known && offset <= kLookBack) known = true;  // reached the file's start
      }
    }
  } else {
    known = true;
  }
  // Without a known leaf, the first new entry's parent stands in for it, and the chain check below
  // starts from there.
  if (!known && !added.empty()) leaf = added.front().parent_id;

  std::vector<size_t> kept;
  // Entries that leave the active leaf unchanged are passed over. With leaf "a", an entry "b"
  // whose parent is "a" and which makes itself active is kept and becomes the leaf; a following
  // "c" with parent "a" no longer fits and forces a reset.
  for (size_t i = 0; i < added.size(); ++i) {
    const SessionEntry& e = added[i];
    if (e.active_leaf_id == leaf) continue;
    if (e.parent_id == leaf && e.active_leaf_id && *e.active_leaf_id == e.id) {
      kept.push_back(i);
      leaf = e.id;
      continue;
    }
    return std::string(kResetReply);
  }

  std::string out = "{\"messages\":[";
  bool first = true;
  for (size_t i : kept) {
    const SessionEntry& e = added[i];
    if (!e.has_value()) continue;
    // The comma is written before it is known whether the entry yields a message, so a refusal
    // cuts the text back to this mark.
    size_t mark = out.size();
    if (!first) out.push_back(',');
    if (append_entry_message(out, *e.type, e.line)) {
      first = false;
    } else {
      out.resize(mark);
    }
  }
  out += "],\"offset\":" + std::to_string(offset + counted) + ",\"reset\":false";
  append_model_fields(out, added, kept);
  out.push_back('}');
  return out;
}

CmdResult<json> session_tail(const std::string& path, uint64_t offset) {
  auto text = session_tail_serialized(path, offset);
  if (!text) return fail(std::move(text).error());
  return json::parse(*text, nullptr, false);
}

}  // namespace kestrun::sessions
