#!/usr/bin/env bash
# bench/stats-dash/run.sh BUILD_DIR: generates a heavy statistics database
# (about a million requests over two years, dirty recent hours), then times
# each dashboard for range=all and range=30d against the floor of running the
# same statements bare through SQLite in the same run. The database is kept
# under the build folder and made again once it is a day old, so runs after
# the first skip the generation.
set -euo pipefail
build=$(realpath "$1")
requests=${STATS_DASH_REQUESTS:-1000000}
cache="$build/bench-cache/stats-dash-$requests"
mkdir -p "$cache"
db="$cache/config/stats.db"
if [[ -f $db && -z $(find "$db" -mmin +1440) ]]; then
  export STATS_DASH_REUSE=1
else
  rm -rf "$cache/config" "$cache/agent"
fi
"$build/bench/stats-dash/stats-dash-bench" "$cache" "$requests"
