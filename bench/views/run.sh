#!/usr/bin/env bash
# The conversation views against the same page with plain-text rows, in the
# real program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench views "${1:-build}" "$here/views.mjs" "$here/subagents.mjs" "$here/phone.mjs"
