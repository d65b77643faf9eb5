/*
 * Saves a text to a file in one atomic write and loads it back as a JSON string, with the file's
 * path in front of each error.
 */
#include "src/documents/text_document.hpp"

#include <errno.h>

#include "core/files/atomic_write.hpp"
#include "core/files/file_read.hpp"
#include "core/system/os_error.hpp"
#include "core/text/utf8.hpp"

namespace kestrun::documents {

CmdResult<void> save_text_document(const std::filesystem::path& file, std::string_view text) {
  if (auto w = write_atomic(file, text); !w) {
    return fail(CommandError(file.string() + ": " + os_error_text(w.error())));
  }
  return Ok{};
}

CmdResult<nlohmann::json> load_text_document(const std::filesystem::path& file) {
  auto error = [&](const std::string& why) { return CommandError(file.string() + ": " + why); };
  auto bytes = read_whole_file(file);
  if (!bytes) {
    // A file that does not exist is a normal answer, JSON null; other read errors become failures.
    if (bytes.error() == ENOENT) return nlohmann::json(nullptr);
    return fail(error(read_error_text(bytes.error())));
  }
  std::string text = std::move(*bytes);
  // nlohmann's dump throws by default on a string that is not UTF-8, so such bytes are turned away
  // here.
  if (!utf8_valid(text)) return fail(error("stream did not contain valid UTF-8"));
  return nlohmann::json(std::move(text));
}

}  // namespace kestrun::documents
