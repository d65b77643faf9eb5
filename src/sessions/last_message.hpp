// The newest visible user or assistant message of session files, for the
// one-line previews of the conversation list; read from the end of each file
// and cached by canonical path, modification time and size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::sessions {

struct LastMessage {
  bool user = false;
  std::string text;  // at most 600 scalar values, untrimmed

  bool operator==(const LastMessage&) const = default;
};
nlohmann::json to_json(const LastMessage& last);

namespace last_message {

struct Msg {
  std::string role;
  nlohmann::json content;                    // null when absent
  std::optional<nlohmann::json> parent_irc;  // none when absent or null
};

struct Entry {
  std::string type;
  std::optional<Msg> message;
};

// One line as an entry; none when it is not exactly one object of that shape
// or repeats one of the keys read.
std::optional<Entry> parse_entry(std::string_view line);

// The newest qualifying message within the last 512 KiB of a file of `size`
// bytes; an error only when the file cannot be opened or read.
std::optional<std::optional<LastMessage>> scan_tail(const std::filesystem::path& path,
                                                    uint64_t size);

// Forgets every cached answer (tests).
void clear_cache();

}  // namespace last_message

// {paths} -> {path: {user, text}}.
CmdResult<nlohmann::json> session_last_messages(const std::vector<std::string>& paths);
// The same answer as the command sends it, each preview's keys in order.
CmdResult<std::string> session_last_messages_serialized(const std::vector<std::string>& paths);

}  // namespace kestrun::sessions
