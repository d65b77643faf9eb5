// The scripted agent's reach into its working folder: the file it reads for
// context, the listing a sub-agent reports, and the one real edit it makes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// The first visible regular file of `folder`, by name.
std::optional<std::filesystem::path> first_visible_file(const std::string& folder);

// The bytes of a regular file; none for a folder, pipe or device, or a file
// that cannot be opened.
std::optional<std::string> read_regular_file(const std::filesystem::path& file);

// The names of every entry of `folder`, sorted.
std::vector<std::string> entry_names(const std::string& folder);

// The diff of an edit, or why it was not made.
struct EditResult {
  std::string diff;
  std::string error;
};

// Puts the first line of a text file in capitals and answers the unified
// diff of the change (one hunk over the whole file, named `shown`).
EditResult edit_first_line(const std::filesystem::path& file, const std::string& shown);

}  // namespace standin
