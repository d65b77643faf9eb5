#!/usr/bin/env bash
# bench/tunnel/run.sh BUILD_DIR: time from the stand-in tunnel program's exit
# to "up" again (no backoff) through the worker, against spawning the same
# program and reading its address line directly, same run.
set -euo pipefail
build=$(realpath "${1:-build}")
source_dir=$(realpath "$(dirname "$0")/../..")
cmake --build "$build" --target bench_tunnel >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/tunnel/bench_tunnel" "$source_dir/tests/fixtures/fake-tunnel" "$tmp" "${TUNNEL_BENCH_RUNS:-200}"
