// The interface's documents (canvas, interface state) as whole text files:
// saved atomically, loaded whole, with errors that name the file.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/command_error.hpp"

namespace kestrun::documents {

// Replaces the file's content with `text`; "<path>: <system error>".
CmdResult<void> save_text_document(const std::filesystem::path& file, std::string_view text);

// The file's text as a JSON string, null when the file does not exist;
// "<path>: <system error>" or "<path>: stream did not contain valid UTF-8".
CmdResult<nlohmann::json> load_text_document(const std::filesystem::path& file);

}  // namespace kestrun::documents
