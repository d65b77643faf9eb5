// Finding a shared file's content for a download, checked against its entry.
#pragma once

#include <variant>

#include "core/oneshot.hpp"
#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "peer/shared_files/index.hpp"

namespace kestrun::shared_files {

struct Found {
  fs::path path;
  std::string sha256;
  std::string name;
  std::uint64_t size = 0;
};

struct LookupError {
  enum class Kind { not_found, io };
  Kind kind = Kind::not_found;
  std::string message;
};

// A usable content file, opened read-only (never through a symbolic link, in
// any of the store's own path components) and checked against the entry.
struct OpenedFile {
  Found found;
  UniqueFd file;
};

// Finds the content file of `id` and checks it; blocking file-system work.
Result<Found, LookupError> lookup(const fs::path& store, std::string_view id);
// The same, keeping the checked file open so that nothing swapped in since the
// check can be served.
Result<OpenedFile, LookupError> lookup_open(const fs::path& store, std::string_view id);

// What a phone's file stream gets for its request: the open file with its
// recorded details, or a refusal code ("not_found", "io") and message.
struct FileServed {
  fs::path path;
  std::string sha256;
  std::string name;
  std::uint64_t size = 0;
  UniqueFd file;
};
struct FileRefused {
  std::string code;
  std::string message;
};
using FileAnswer = std::variant<FileServed, FileRefused>;

// Answers one file request from the store at `store`; a refusal is logged as
// a warning naming the phone.
FileAnswer answer_file_request(const fs::path& store, std::string_view id,
                               std::string_view device_name);
// The blocking job the remote event loop starts per file request: answers
// from store_dir() into the reply slot (dropped when nobody waits any more).
void answer_file_request(std::string id, std::string device_name, OneshotSender<FileAnswer> reply);
}  // namespace kestrun::shared_files
