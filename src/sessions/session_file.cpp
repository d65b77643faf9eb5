// Opening a session file and reading it line by line.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <simdjson.h>

#include "core/files/file_read.hpp"
#include "core/text/utf8.hpp"
#include "src/sessions/sessions.hpp"

namespace kestrun::sessions {

namespace {

constexpr const char* kOpenFailed = "Não foi possível abrir a sessão: ";

// The reason the session commands give for a file they cannot open: a
// folder, like a pipe or device, is "not a regular file" to them.
std::string open_failure_text(int err) {
  if (err == EISDIR || err == kNotRegularFile) return "not a regular file";
  return read_error_text(err);
}

}  // namespace

SessionFile::SessionFile(SessionFile&& other) noexcept
    : fd_(std::move(other.fd_)), reader_(std::exchange(other.reader_, LineReader(-1))) {}

SessionFile& SessionFile::operator=(SessionFile&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    reader_ = std::exchange(other.reader_, LineReader(-1));
  }
  return *this;
}

bool SessionFile::seek(uint64_t offset) {
  reader_.restart();
  return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool SessionFile::read_raw_line(std::string& line) {
  // A last line without newline is read whole too; here it ends the reading.
  return reader_.next(line) == LineReader::Status::Line && line.back() == '\n';
}

Result<SessionFile> open_session_file(std::string_view path) {
  if (path.size() < 6 || path.substr(path.size() - 6) != ".jsonl") {
    return fail(std::string("O arquivo de sessão deve terminar em .jsonl"));
  }
  auto opened = open_regular_file(fs::path(path));
  if (!opened) return fail(kOpenFailed + open_failure_text(opened.error()));
  return SessionFile(opened->fd.release());
}

std::optional<std::string> read_complete_line(SessionFile& file, uint64_t& counter) {
  std::string line;
  if (!file.read_raw_line(line)) return std::nullopt;
  counter += line.size();
  if (simdjson::validate_utf8(line.data(), line.size())) return line;
  return utf8_lossy(line);
}

}  // namespace kestrun::sessions
