#!/usr/bin/env bash
# bench/watch/run.sh BUILD_DIR: watch set-up time and memory for a tree of
# 20,000 files in 2,000 folders, as ratios against walking the same tree with
# readdir in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bench/watch/bench_watch" "$tmp"
