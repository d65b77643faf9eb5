// The read and write loops behind whole-file reads and writes: the caller
// opens the file its own way (no links, not blocking on a pipe, appending...)
// and these move the bytes, retrying interrupted calls.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kestrun {

// Appends what is left of `fd` to `out`; the errno of a failed read (the
// bytes read before it stay in `out`).
Result<void, int> read_to_end(int fd, std::string& out);

// Fills `into` with the bytes of `fd` from `offset` on, leaving the file
// position alone: how many it read (fewer than asked only where the file
// ends), or the errno of a failed read.
Result<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into);

// Writes all of `bytes`; the errno of a failed write (EIO if the system
// wrote nothing without saying why).
Result<void, int> write_all(int fd, std::string_view bytes);
// The same, counting in `written` the bytes that went out (all of them on
// success, those before the failure otherwise).
Result<void, int> write_all(int fd, std::string_view bytes, std::size_t& written);

// Writes all of `pieces`, in order, with as few system calls as the system
// allows (a piece written in part is taken up where it stopped); the errno of
// a failed write, as above.
Result<void, int> write_all(int fd, std::span<const iovec> pieces);

// write_all with a failure told as text: "{what went wrong} (os error {n})".
Result<void, std::string> write_all_or_text(int fd, std::string_view bytes);

}  // namespace kestrun
