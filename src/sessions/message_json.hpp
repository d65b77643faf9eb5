// The interface's messages written as JSON text straight from entry lines,
// for the serialised transcript and tail answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/sessions/sessions.hpp"

namespace kestrun::sessions {

// Appends the interface message of one displayable entry line; false, with
// nothing appended, when the entry yields none. The agent's own message
// records go out as the file holds them, keys in their stored order.
bool append_entry_message(std::string& out, std::string_view type, std::string_view line);

// `model` and `thinkingLevel` of the entries in `order`, when they set them.
void append_model_fields(std::string& out, const std::vector<SessionEntry>& entries,
                         const std::vector<size_t>& order);

}  // namespace kestrun::sessions
