// Reading files whose paths come from outside (the interface, the agent's
// folders, the user's projects) as well as the small documents the program
// keeps (canvas, interface state). A reader never waits on a FIFO, socket or
// device that sits where a file is expected: such a path is refused at once.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace kestrun {

// The error of a reader for a path that is neither a regular file nor a
// folder. Not an errno: read_error_text gives its text.
inline constexpr int kNotRegularFile = 0x4E52;

// The error of a reader for a path with an embedded NUL byte, which the
// system would cut short there and so open another file. Not an errno either.
inline constexpr int kNulInPath = 0x4E55;

// os_error_text, or "not a regular file (a pipe, socket or device)" for
// kNotRegularFile, "file name contained an unexpected NUL byte" for
// kNulInPath.
std::string read_error_text(int err);

// An open regular file and its status, taken from the open descriptor, so
// that what was checked is what is read.
struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens `path` for reading without blocking (O_NONBLOCK, no controlling
// terminal) and accepts only a regular file: a folder fails with EISDIR,
// anything else with kNotRegularFile, a path with a NUL byte with kNulInPath
// before anything is opened; otherwise the errno of the failed open.
Result<OpenedFile, int> open_regular_file(const std::filesystem::path& path);

// The file's bytes, or the errno of the failed open or read (see
// open_regular_file).
Result<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrun
