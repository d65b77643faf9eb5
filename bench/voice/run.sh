#!/usr/bin/env bash
# The level meter per 480-sample buffer, as a ratio against a plain sum of
# squares over the same buffer measured now. Aim: at most 2x.
set -euo pipefail
build=$1
out=$("$build/bench/voice/bench_voice" --benchmark_format=json --benchmark_min_time=0.3 2>/dev/null)
ns() { jq -r --arg n "$1" '.benchmarks[] | select(.name == $n) | .real_time' <<<"$out"; }
report() {
  local format=$1 floor=$2 measured=$3
  local f m
  f=$(ns "$floor")
  m=$(ns "$measured")
  printf '%-4s %7.0f ns per 480-sample buffer  floor %7.0f ns  ratio %.2f  (aim <= 2)\n' \
    "$format" "$m" "$f" "$(echo "$m / $f" | bc -l)"
}
report i16 'BM_sum_of_squares<std::int16_t>' 'BM_level<std::int16_t>'
report f32 'BM_sum_of_squares<float>' 'BM_level<float>'
