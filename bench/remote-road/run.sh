#!/usr/bin/env bash
# bench/remote-road/run.sh BUILD_DIR: requests/s from a phone through the host,
# the event loop, the interface's event and its answer, as a ratio against the
# host's requests answered by a loop of its own in the same run.
set -euo pipefail
build=$(realpath "$1")
"$build/bench/remote-road/bench_remote_road"
