#!/usr/bin/env bash
# The first-run wizard's conversation list with 5,000 chats in the real
# program under Xvfb, against the same chats as plain-text rows in the same
# run. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench_ready wizard "$build" || exit 0
window_bench_run "$here/wizard.mjs" "$app" "$agent"
