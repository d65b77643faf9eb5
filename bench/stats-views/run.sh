#!/usr/bin/env bash
# The statistics views in the real program under Xvfb: the requests list with
# 50,000 rows and a session trace of about 10,000 spans, each against the same
# data drawn plainly in the same page. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
fixture="$build/programs/stats-fixture/stats-fixture"
window_bench_ready stats-views "$build" "$fixture" || exit $WINDOW_BENCH_SKIPPED
window_bench_run "$here/stats_views.mjs" "$app" "$agent" "$fixture" "$floor"
