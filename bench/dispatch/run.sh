#!/usr/bin/env bash
# Dispatcher overhead per road, as a ratio against its floor measured now.
set -euo pipefail
build=$1
out=$("$build/bench/dispatch/bench_dispatch" --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null)
ns() { jq -r --arg n "$1" '.benchmarks[] | select(.name == $n) | .real_time' <<<"$out"; }
report() {
  local road=$1 floor=$2 measured=$3
  local f m
  f=$(ns "$floor")
  m=$(ns "$measured")
  printf '%-9s %9.0f ns per call  floor %-22s %9.0f ns  ratio %.2f\n' "$road" "$m" "$floor" "$f" \
    "$(echo "$m / $f" | bc -l)"
}
report sync BM_direct_body BM_dispatch_sync
report task BM_post_roundtrip BM_dispatch_task
report blocking BM_blocking_roundtrip BM_dispatch_blocking
