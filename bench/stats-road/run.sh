#!/usr/bin/env bash
# bench/stats-road/run.sh BUILD_DIR: generates a statistics tree, then times
# stats_get paths against a floor of the same reads done with bare SQLite and
# file reads in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
eval "$("$build/programs/stats-fixture/stats-fixture" "$tmp" --requests 20000 --sessions 200 --days 90 2>/dev/null)"
"$build/bench/stats-road/stats-road-bench"
