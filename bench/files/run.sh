#!/usr/bin/env bash
# The files pane against the same rows as plain text, in the real program
# under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench_ready files "$build" || exit 0
window_bench_run "$here/files.mjs" "$app" "$agent"
