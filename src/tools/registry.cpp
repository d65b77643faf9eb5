/*
 * Loads and stores the registry, and puts files in place by writing a temporary one and renaming
 * it over the target. Reading turns every failure into an empty registry, so a later write could
 * wipe out a damaged file's content; write_registry therefore moves such a file aside before it
 * publishes. No lock is taken here, so callers that read, change and write back have to keep
 * others out themselves.
 */
#include "src/tools/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files/fd_io.hpp"
#include "core/files/file_read.hpp"
#include "core/files/paths.hpp"
#include "core/log/log.hpp"
#include "core/system/os_error.hpp"
#include "core/system/random_id.hpp"
#include "core/text/utf8.hpp"
#include "core/unique_fd.hpp"

namespace kestrun::tools {

namespace {

// A text that does not fit the buffer comes back empty, as strftime then returns 0. The longest
// format used here needs 20 characters and a terminator.
std::string utc_text(const char* format) {
  const time_t now = ::time(nullptr);
  struct tm parts {};
  ::gmtime_r(&now, &parts);
  char text[32];
  const size_t n = ::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

// A free name beside `path` for the invalid file.
fs::path aside_name(const fs::path& path) {
  // Gives for example "tools.json.invalid-20240102T030405Z"; if that is taken, "-2" is added, then
  // "-3". symlink_status does not follow links, so a dangling link counts as taken too.
  const std::string base = path.native() + ".invalid-" + utc_text("%Y%m%dT%H%M%SZ");
  fs::path candidate = base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(candidate, ec).type() != fs::file_type::not_found; ++n)
    candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Renames a file at `path` that does not read as a registry out of the way.
Result<void> keep_invalid_aside(const fs::path& path) {
  auto bytes = read_whole_file(path);
  // Only a missing file ends the matter here. A file that exists but cannot be read goes on to the
  // rename, like one that does not parse.
  if (!bytes && bytes.error() == ENOENT) return Ok{};
  if (bytes && parse_registry(*bytes)) return Ok{};
  const fs::path aside = aside_name(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    // The file vanished after it was read, so nothing is left to keep.
    if (err == ENOENT) return Ok{};
    return fail("falha ao guardar " + path_text(path) + " como " + path_text(aside) + ": " +
                os_error_text(err));
  }
  KLOG_AT(log::Level::warn, kLogTarget,
          "tools.registry.kept_aside path=" + path_text(path) + " aside=" + path_text(aside));
  return Ok{};
}

}  // namespace

Registry read_registry(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return Registry{};
  auto registry = parse_registry(*bytes);
  if (!registry) {
    KLOG_AT(log::Level::warn, kLogTarget,
            "tools.registry.invalid path=" + path_text(path) + " error=" + registry.error());
    return Registry{};
  }
  return std::move(*registry);
}

Result<void> write_registry(const fs::path& path, const Registry& registry) {
  if (auto kept = keep_invalid_aside(path); !kept) return kept;
  return publish_file(path, serialize_registry(registry), false);
}

Result<void> publish_file(const fs::path& path, std::string_view bytes, bool executable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("falha ao criar " + path_text(parent) + ": " + os_error_text(ec));
  }
  std::string id = uuid_v4();
  std::erase(id, '-');
  // Being in the target's folder keeps the rename within one directory, so readers see either the
  // old file or the new one.
  const fs::path temp = parent / ("." + path_text(path.filename()) + "." + id + ".tmp");
  const std::string temp_text = path_text(temp);
  // Callers pass errno as an argument, so it is saved before unlink can overwrite it.
  auto fail_removing = [&](const std::string& what, int err) -> Result<void> {
    ::unlink(temp.c_str());
    return fail(what + ": " + os_error_text(err));
  };

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  // Nothing is unlinked here: a file already under this name was not created by this call.
  if (!fd) return fail("falha ao gravar " + temp_text + ": " + os_error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written)
    return fail_removing("falha ao gravar " + temp_text, written.error());
  // The data is synced before the rename, so that a crash does not leave the target name on
  // incomplete content.
  int synced;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return fail_removing("falha ao gravar " + temp_text, errno);
  // release gives up ownership first, so the destructor does not close the descriptor a second
  // time.
  if (::close(fd.release()) != 0 && errno != EINTR)
    return fail_removing("falha ao gravar " + temp_text, errno);
  if (executable && ::chmod(temp.c_str(), 0755) != 0)
    return fail_removing("falha ao dar permissão de execução a " + temp_text, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail_removing("falha ao publicar " + path_text(path), errno);
  return Ok{};
}

std::string now_rfc3339() {
  return utc_text("%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace kestrun::tools
