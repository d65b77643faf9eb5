#!/usr/bin/env bash
# The conversation views against the same page with plain-text rows, in the
# real program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench_ready views "$build" || exit 0
window_bench_run "$here/views.mjs" "$app" "$agent"
window_bench_run "$here/subagents.mjs" "$app" "$agent"
window_bench_run "$here/phone.mjs" "$app" "$agent"
