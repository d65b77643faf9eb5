#pragma once
// The bridge-facing form of log_append: the log itself lives in core, which
// knows no bridge types, so the check of the call's body sits here.
#include "core/log/log.hpp"
#include "shell/bridge/bridge.hpp"

namespace kestrun::commands {

// Accepts only a raw body (the page sends the batch as bytes, not JSON).
CmdResult<void> log_append(const kestrun::shell::CallBody& body);

}  // namespace kestrun::commands
