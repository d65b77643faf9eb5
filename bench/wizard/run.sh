#!/usr/bin/env bash
# The first-run wizard's conversation list with 5,000 chats in the real
# program under Xvfb, against the same chats as plain-text rows in the same
# run. Usage: run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
window_bench wizard "${1:-build}" "$here/wizard.mjs"
