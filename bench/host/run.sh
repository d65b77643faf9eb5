#!/usr/bin/env bash
# bench/host/run.sh BUILD_DIR: shared-file download MB/s and request round
# trips/s through the remote host, as ratios against a raw endpoint stream and
# a raw frame echo measured in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/host/bench_host"
