#include "src/commands/modules.hpp"
#include "src/sessions/last_message.hpp"
#include "src/sessions/sessions.hpp"

namespace kestrun::commands {

// "app" or "windows"; anything else is an argument error.
template <>
struct ValueCodec<sessions::SessionSource> {
  static Result<sessions::SessionSource, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return fail(invalid_type_detail(v, "a session source"));
    auto source = sessions::parse_source(v.get_ref<const std::string&>());
    if (!source) {
      return fail("unknown variant `" + v.get<std::string>() + "`, expected `app` or `windows`");
    }
    return *source;
  }
};

void wire_sessions_commands(Wiring& w) {
  // Replies whose key order is fixed are written as text in that order.
  auto text = [](auto&& result) -> CmdResult<JsonText> {
    if (!result) return fail(std::move(result).error());
    return JsonText{std::move(*result)};
  };
  w.bind(
      "sessions_list",
      [text](std::optional<uint64_t> limit, std::optional<bool> include_windows) {
        return text(sessions::sessions_list_serialized(limit, include_windows));
      },
      "limit", "includeWindows");
  w.bind("session_started_at", &sessions::session_started_at, "path");
  w.bind("session_set_pinned", &sessions::session_set_pinned, "id", "source", "pinned");
  w.bind(
      "session_tail",
      [text](const std::string& path, uint64_t offset) {
        return text(sessions::session_tail_serialized(path, offset));
      },
      "path", "offset");
  // The transcript of a large session is passed on as the text it was built
  // as, never as a second JSON document in memory.
  w.bind(
      "session_transcript",
      [](const std::string& path) -> CmdResult<JsonText> {
        auto text = sessions::session_transcript_serialized(path);
        if (!text) return fail(std::move(text).error());
        return JsonText{std::move(*text)};
      },
      "path");
  w.bind(
      "session_last_messages",
      [text](const std::vector<std::string>& paths) {
        return text(sessions::session_last_messages_serialized(paths));
      },
      "paths");
  w.bind("subagent_file_touches", &sessions::subagent_file_touches, "paths");
}

}  // namespace kestrun::commands
