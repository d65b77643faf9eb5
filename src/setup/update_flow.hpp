// The four update commands over the shared `Updates`: read the state, look
// for a newer release, download and put it in place, and start the new
// version. A failed check or download is reported as state (phase "error"),
// never as a command error.
#pragma once

#include "core/command_error.hpp"
#include "shell/bridge/bridge.hpp"
#include "src/setup/update.hpp"

namespace kestrun::setup {

// A copy of the state.
UpdateState update_state(Updates& updates);

// Asks the endpoint for a newer release and returns the state after it.
// While a check or download runs, or once a package is ready, returns the
// state unchanged. Blocks for the request.
UpdateState update_check(Updates& updates, kestrun::shell::EventSink& events);

// From phase "available" on an installable copy: downloads the pending
// release with progress events at most every 200 ms, verifies its signature,
// puts it in place and enters "ready". Otherwise returns the state unchanged.
// Blocks for the whole work.
UpdateState update_download(Updates& updates, kestrun::shell::EventSink& events);

// Starts the version put in place: an extracted copy's launcher is started
// again (told which process to wait for) and the application ends; an
// AppImage restarts. Errors: "Nenhuma atualização pronta para aplicar." and
// "Não foi possível reabrir o app: {system error}".
CmdResult<void> update_restart(Updates& updates);

}  // namespace kestrun::setup
