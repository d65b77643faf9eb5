#!/usr/bin/env bash
# The files pane against the same rows as plain text, in the real program
# under Xvfb. Usage: run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench files "${1:-build}" "$here/files.mjs"
