#!/usr/bin/env bash
# Channel throughput into a page against the floor of one script carrying the
# same bytes. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/shell/kestrun_shell_bench"
[[ -x $bin ]] || { echo "bench shell: $bin is not built" >&2; exit 1; }
export NO_AT_BRIDGE=1  # no accessibility bus: quieter and nothing to wait for
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$bin" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2) | grep -v SpiRegistry
