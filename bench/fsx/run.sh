#!/usr/bin/env bash
# fs_list of 10,000 entries in a repository with a 200-line .gitignore,
# against reading the same folder and stat-ing each entry.
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/fsx/fsx_bench"
[[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" "$work" "${FSX_ENTRIES:-10000}"
