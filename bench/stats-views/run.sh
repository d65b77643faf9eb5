#!/usr/bin/env bash
# The statistics views in the real program under Xvfb: the requests list with
# 50,000 rows and a session trace of about 10,000 spans, each against the same
# data drawn plainly in the same page. Usage: run.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
app="$build/app/kestrun"
agent="$build/tools/brel-standin/brel"
fixture="$build/tools/stats-fixture/stats-fixture"
if [[ ! -x $app || ! -x $agent || ! -x $fixture ]] || ! command -v WebKitWebDriver >/dev/null; then
  echo "stats-views: skipped (needs $app, $agent, $fixture and WebKitWebDriver)"
  exit 0
fi
NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  node "$here/stats_views.mjs" "$app" "$agent" "$fixture" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
