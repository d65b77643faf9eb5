#!/usr/bin/env bash
# bench/pty/run.sh BUILD_DIR: MB/s of cat of a 64 MiB text file through
# pty_spawn to a channel sink, against the same cat on a bare pseudo-terminal
# read in a tight loop, same run.
set -euo pipefail
build=$(realpath "${1:-build}")
cmake --build "$build" --target pty_bench >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/pty/pty_bench" "$tmp" "${PTY_BENCH_MIB:-64}"
