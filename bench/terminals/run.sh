#!/usr/bin/env bash
# The terminal view against a bare terminal fed the same output, in the real
# program under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench terminals "${1:-build}" "$here/terminals.mjs"
