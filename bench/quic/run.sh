#!/usr/bin/env bash
# bench/quic/run.sh BUILD_DIR: QUIC connect time and stream MB/s on loopback as
# ratios against a UDP echo round trip and a UDP blast measured in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/quic/bench_quic"
