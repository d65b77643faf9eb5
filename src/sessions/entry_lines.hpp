// Reading one entry line of a session file, for the readers of this room
// (the transcript, the tail): the value of a line, and the entry it makes.
#pragma once

#include <optional>
#include <string_view>

#include <simdjson.h>

#include "src/sessions/sessions.hpp"

namespace kestrun::sessions {

// Parses a line into a JSON value. simdjson reads nearly every line; integers
// beyond 64 bits go through the slower parser, which keeps them as numbers.
std::optional<json> parse_line_value(std::string_view line);

// Whether a displayable entry keeps its line in memory: the transcript keeps
// only the position of the lines that become messages and reads them again.
enum class KeepLine { Always, ModelOnly };

// The entry of an object already parsed from `line`.
std::optional<SessionEntry> entry_from_object(simdjson::dom::object obj, std::string_view line,
                                              KeepLine keep);

// The entry of a line, none when the line is no entry.
std::optional<SessionEntry> parse_entry_line(std::string_view line, KeepLine keep);

}  // namespace kestrun::sessions
