#!/usr/bin/env bash
# bench/pairing/run.sh BUILD_DIR: the pairing command's latency and a whole
# pairing (begin, phone, instant allow, "paired"), each as a ratio against one
# derivation of the pairing keys measured in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/pairing/bench_pairing"
