#!/usr/bin/env bash
# bench/tools/run.sh BUILD_DIR: taking the programs and skills out of a
# 32 MiB graft release archive held in memory, against `gzip -dc | tar -t`
# of the same archive, in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/tools/bench_tools" "$tmp/graft-linux-x86_64.tar.gz"
