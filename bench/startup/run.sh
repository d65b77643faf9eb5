#!/usr/bin/env bash
# Start-up of the kestrun program (exec to the page's first paint, and idle
# resident memory of the UI process with WebKit's child processes) against the
# floor of a bare GTK window with a webview loading the same page from a file.
# With the AppImage of this build (`make appimage`), its start mounted and
# unpacked too, against the same floor and the plain program. RUNS runs (3)
# of ROUNDS interleaved rounds (5) each; the AppImage's ratios to the plain
# program end with their three values and spread.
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
runs=${RUNS:-3}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for ((run = 1; run <= runs; run++)); do
  echo "run $run of $runs"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    "$bin" "$app" "$dist" "$floor" "${ROUNDS:-5}" "$appimage" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2) |
    grep -v SpiRegistry | tee -a "$log" || status=1
done
[[ -n $appimage ]] || exit $status
# The ratio line follows its road's line: "AppImage mounted, paint ...".
awk '
  /^AppImage (mounted|unpacked), paint/ { road = $2; sub(",", "", road); next }
  road && /against the plain program/ {
    for (i = 1; i <= NF; i++) if ($i == "ratio") ratio = $(i + 1)
    aim = $NF; sub(/\)$/, "", aim)
    values[road] = values[road] (values[road] ? ", " : "") ratio
    if (!(road in low) || ratio < low[road]) low[road] = ratio
    if (!(road in high) || ratio > high[road]) high[road] = ratio
    aims[road] = aim; road = ""
  }
  END {
    for (road in values)
      printf "AppImage %s against the plain program: %s (spread %.2f; aim <= %s)\n",
        road, values[road], high[road] - low[road], aims[road]
  }' "$log" | sort
exit $status
