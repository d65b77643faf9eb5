// The system error text that file messages append after a path. The
// interface recognises missing files and refused access by the numbers in
// this exact form, so it must not change.
#pragma once

#include <string>
#include <system_error>

namespace kestrun {

// "<description> (os error <n>)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The same for an error code of the system category; any other error gives
// its plain message.
std::string os_error_text(const std::error_code& ec);

}  // namespace kestrun
