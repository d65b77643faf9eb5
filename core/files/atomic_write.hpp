// Whole-file replacement: a reader sees the old content or the new, never a
// mix, and a crash leaves no half-written file under the target's name.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace kestrun {

namespace fs = std::filesystem;

// Writes `bytes` as the whole content of `path` through ".<name>.<uuid>.tmp"
// in the target's folder, fsync and rename. A symbolic link is written
// through to its resolved target (a dangling one is replaced by a file);
// missing parent folders are created; an existing target keeps its permission
// bits, a new file gets 0666 minus the umask. The error is the failed step's
// system error (callers show `.message()`); the target is then unchanged and
// no temporary file remains.
Result<void, std::error_code> write_atomic(const fs::path& path, std::string_view bytes);

// The private mode, for files only the user may read (host key, device list,
// remote settings): creates missing parent folders, writes `bytes` to a 0600
// temporary file beside `path` (the extension replaced by "tmp<pid>"; a
// leftover of that name is removed first), flushes it to disk and renames it
// over `path`, never following a link. On failure the temporary file is
// removed, `path` keeps its old content, and the error is the system's
// description.
Result<void> write_private_file(const fs::path& path, std::string_view bytes);

// The temporary name write_private_file uses for `path` in this process.
fs::path private_temp_path(const fs::path& path);
// The same for an absolute path whose links the caller has already resolved
// and checked: nothing on the way is followed, so a link planted after the
// check cannot send the bytes elsewhere. Every folder is opened from the
// root with O_NOFOLLOW (a folder that has become a link fails with ELOOP or
// ENOTDIR; missing ones are created) and the file is created and renamed
// inside the last folder's handle; a name that has become a link is replaced
// by the file, never written through. A relative path, or one holding "." or
// "..", fails with EINVAL.
Result<void, std::error_code> write_atomic_no_follow(const fs::path& resolved,
                                                     std::string_view bytes);

}  // namespace kestrun
