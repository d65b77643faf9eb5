#!/usr/bin/env bash
# bench/remote-network/run.sh BUILD_DIR: a phone's requests and downloads
# through a lossy, delayed, rate-capped path on loopback, as ratios against
# a UDP echo and a rate-capped UDP blast through the same path in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/remote-network/bench_remote_network" "${@:2}"
