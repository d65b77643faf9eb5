#!/usr/bin/env bash
# bench/relay/run.sh BUILD_DIR: connect time and stream MB/s through a loopback
# relay as ratios against the direct path measured in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/relay/bench_relay"
