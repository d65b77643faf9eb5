#!/usr/bin/env bash
# bench/handshakes/run.sh BUILD_DIR: handshakes accepted per second with and
# without Retry, as ratios against a UDP echo measured in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/handshakes/bench_handshakes"
