#!/usr/bin/env bash
# bench/stats-dash/run.sh BUILD_DIR: generates a heavy statistics database
# (about a million requests over two years, dirty recent hours), then times
# each dashboard for range=all and range=30d against the floor of running the
# same statements bare through SQLite in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/stats-dash/stats-dash-bench" "$tmp" "${STATS_DASH_REQUESTS:-1000000}"
