#!/usr/bin/env bash
# The program's process tree (PSS per process) at idle, with 10 conversations
# and along a soak of streamed turns, against a bare WebKitGTK window loading
# the same page, in the real program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
app="$build/app/kestrun"
agent="$build/programs/brel-standin/brel"
floor="$build/bench/lib/kestrun_bench_floor"
dist=$(realpath "$here/../../dist")
for f in "$app" "$agent" "$floor"; do
  [[ -x $f ]] || { echo "bench memory: $f is not built" >&2; exit 1; }
done
command -v WebKitWebDriver >/dev/null || { echo "bench memory: WebKitWebDriver is missing" >&2; exit 1; }
NO_AT_BRIDGE=1 KESTRUN_UPDATER_ENDPOINT=https://127.0.0.1:9/latest.json \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/memory.mjs" "$app" "$agent" "$floor" "$dist" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
