#!/usr/bin/env bash
# Agent output relay: lines/s and MB/s from the stand-in through brel_spawn to
# a channel, against the same bytes piped through cat; then the same through
# kestrun-invoke --stdio, read as a script would.
set -euo pipefail
build=$(realpath "${1:-build}")
cmake --build "$build" --target brel_relay_bench brel-standin kestrun-invoke >/dev/null
"$build/bench/brel/brel_relay_bench" "$build/programs/brel-standin/brel" "${BREL_BENCH_SMALL:-1000000}" "${BREL_BENCH_LARGE:-10000}" \
  "$build/programs/kestrun-invoke/kestrun-invoke"
