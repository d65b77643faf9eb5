#!/usr/bin/env bash
# The import scan of a brel folder of 20,000 files (skills, tools, agents,
# model folders, a plugin cache, conversations) against `du -sb` of the same
# folder, in the same run.
set -euo pipefail
build=$(realpath "${1:-build}")
tool="$build/bench/import/import_scan_bench"
[[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" "$work" "${IMPORT_SCAN_FILES:-20000}"
