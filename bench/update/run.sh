#!/usr/bin/env bash
# bench/update/run.sh BUILD_DIR: signature verification of a 200 MB package
# (held in memory and verified, as the updater does)
# against `minisign -V` on the same files, in the same run.
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c $((200 * 1024 * 1024)) /dev/urandom > "$tmp/Kestrun.AppImage"
minisign -G -W -p "$tmp/key.pub" -s "$tmp/key.sec" > /dev/null
minisign -S -s "$tmp/key.sec" -m "$tmp/Kestrun.AppImage" -t "version:0.27.0" > /dev/null
"$build/bench/update/bench_update" "$tmp/Kestrun.AppImage" "$tmp/Kestrun.AppImage.minisig" \
  "$tmp/key.pub" 0.27.0
