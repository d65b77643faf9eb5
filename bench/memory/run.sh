#!/usr/bin/env bash
# The program's process tree (PSS per process) at idle, with 10 conversations
# and along a soak of streamed turns, against a bare WebKitGTK window loading
# the same page, in the real program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench_ready memory "$build" || exit $WINDOW_BENCH_SKIPPED
dist=$(realpath "$here/../../dist")
KESTRUN_UPDATER_ENDPOINT=https://127.0.0.1:9/latest.json \
  window_bench_run "$here/memory.mjs" "$app" "$agent" "$floor" "$dist"
