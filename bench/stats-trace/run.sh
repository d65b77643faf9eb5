#!/usr/bin/env bash
# bench/stats-trace/run.sh BUILD_DIR: writes a 100 MB session with 20 sub-agent
# files of 5 MB, then times the session trace and its peak memory against a
# floor of reading and parsing the same bytes once, measured in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/stats-trace/stats-trace-bench" "$tmp" "${MAIN_MB:-100}" "${CHILDREN:-20}" "${CHILD_MB:-5}"
