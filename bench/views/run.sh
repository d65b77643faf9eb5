#!/usr/bin/env bash
# The conversation views against the same page with plain-text rows, in the
# real program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
app="$build/app/kestrun"
agent="$build/tools/brel-standin/brel"
if [[ ! -x $app || ! -x $agent ]] || ! command -v WebKitWebDriver >/dev/null; then
  echo "views: skipped (needs $app, $agent and WebKitWebDriver)"
  exit 0
fi
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/views.mjs" "$app" "$agent" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/subagents.mjs" "$app" "$agent" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/phone.mjs" "$app" "$agent" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
