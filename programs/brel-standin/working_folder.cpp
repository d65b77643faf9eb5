/*
 * Reads and lists a folder through the filesystem library, and rewrites one file with its first
 * line in capitals. Failures come back as values: an empty optional, an empty list or an error
 * text. The edit reads the file whole, writes the new text beside it and renames that over the
 * original, then builds the diff from the lines it read.
 */
#include "working_folder.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

namespace standin {

namespace fs = std::filesystem;

std::optional<fs::path> first_visible_file(const std::string& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives no entries, and so no file.
  for (auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (!name.empty() && name[0] != '.' && e.is_regular_file(ec)) files.push_back(e.path());
  }
  if (files.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice repeatable.
  std::sort(files.begin(), files.end());
  return files.front();
}

std::optional<std::string> read_regular_file(const fs::path& file) {
  // Reading a folder through a stream throws instead of failing.
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> entry_names(const std::string& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  // Hidden entries and folders are listed too, unlike in first_visible_file().
  for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

EditResult edit_first_line(const fs::path& file, const std::string& shown) {
  // A folder, pipe or device of that name is no file to edit.
  auto read = read_regular_file(file);
  if (!read) return {"", "cannot read " + file.string()};
  const std::string content = std::move(*read);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline ends the last line and does not open another: "a\nb\n" gives two lines.
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  if (lines.empty()) return {"", file.string() + " is empty"};
  std::string first = lines[0];
  bool crlf = !first.empty() && first.back() == '\r';
  if (crlf) first.pop_back();
  std::string upper = first;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // lines[0] still counts its '\r', so the rest begins at the newline and is kept byte for byte:
  // "hi\r\nx" becomes "HI", "\r" and "\nx".
  std::string changed = upper + (crlf ? "\r" : "") + content.substr(lines[0].size());
  fs::path tmp = file;
  // Same folder, so the rename stays on one filesystem and swaps the file in one step.
  tmp += ".standin-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << changed;
    if (!out) return {"", "cannot write " + file.string()};
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) return {"", "cannot write " + file.string() + ": " + ec.message()};
  std::string count = std::to_string(lines.size());
  // Both sides have the same line count because no line is added or removed; three lines give "@@
  // -1,3 +1,3 @@".
  std::string diff = "--- a/" + shown + "\n+++ b/" + shown + "\n@@ -1," + count + " +1," + count +
                     " @@\n-" + first + "\n+" + upper + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    diff += " " + line + "\n";
  }
  return {diff, ""};
}

}  // namespace standin
