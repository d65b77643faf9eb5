#!/usr/bin/env bash
# copy_tree of a 200 MB tree of mixed files (conversations with side folders,
# attachments, a few large model-sized files) against `cp -r` of the same
# tree, in the same run.
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/session-copy/session_copy_bench"
[[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" "$work" "${SESSION_COPY_MB:-200}"
