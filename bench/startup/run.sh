#!/usr/bin/env bash
# Start-up of the kestrun program (exec to the page's first paint, and idle
# resident memory of the UI process with WebKit's child processes) against the
# floor of a bare GTK window with a webview loading the same page from a file.
# With the AppImage of this build (`make appimage`), its start mounted and
# unpacked too, against the same floor and the plain program.
# Usage: run.sh BUILD_DIR [APPIMAGE]
set -euo pipefail
build=$(realpath "${1:-build}")
bin="$build/bench/startup/kestrun_startup_bench"
app="$build/app/kestrun"
dist=$(realpath "$(dirname "$0")/../../dist")
floor="$build/bench/lib/kestrun_bench_floor"
for f in "$bin" "$app" "$floor"; do
  [[ -x $f ]] || { echo "bench startup: $f is not built" >&2; exit 1; }
done
appimage=${2:-}
if [[ -z $appimage ]]; then
  appimage=$(ls -t "$build"/Kestrun-*-x86_64.AppImage 2>/dev/null | head -1 || true)
fi
[[ -z $appimage ]] || echo "with $appimage ($(stat -c %s "$appimage") bytes)"
export NO_AT_BRIDGE=1
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  "$bin" "$app" "$dist" "$floor" "${ROUNDS:-5}" "$appimage" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2) | grep -v SpiRegistry
