#!/usr/bin/env bash
# The terminal view against a bare terminal fed the same output, in the real
# program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench_ready terminals "$build" || exit 0
window_bench_run "$here/terminals.mjs" "$app" "$agent"
