// What the scripted agent reads out of a prompt: its words, the command or
// file it asks for, the title it gives the session, and its images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json_fields.hpp"

namespace standin {

// The text cut after each space, spaces kept: the deltas of a stream.
std::vector<std::string> words(const std::string& text);

// ASCII letters in lower case, every other byte as it is.
std::string lower_case(std::string text);

// The command a prompt asks for: the text between backticks, else "ls".
std::optional<std::string> requested_command(const std::string& prompt);

// The file a prompt asks to edit: "edite `name`" or "edit `name`", a file of
// the working folder itself.
std::optional<std::string> requested_edit(const std::string& prompt);

// The address a prompt asks to open in the browser: "abra ADDRESS", where
// the address is one word holding a scheme ("https://…", "file:…").
std::optional<std::string> requested_address(const std::string& prompt);

// The session title a first prompt gives: the prompt when it fits in 48
// bytes, else its start up to the end of a word and "…", within 48 bytes.
std::string title_of(const std::string& prompt);

// The images of a request, as the user message's image parts.
json images_of(const json& request);

}  // namespace standin
