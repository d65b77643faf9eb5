# Sourced by the run.sh of the benchmarks that drive the real window.
#
# window_bench_ready NAME BUILD [TOOL...]: sets $app, $agent and $floor (the
# bare default-engine window the floors are measured in); false, with a line
# saying the benchmark was skipped, when they, a TOOL or WebKitWebDriver are
# missing. A benchmark skipped whole exits 77, which bench/run counts as
# skipped (WINDOW_BENCH_SKIPPED, its status).
# window_bench_run SCRIPT ARG...: runs a Node benchmark under Xvfb and D-Bus,
# without their start-up chatter.
# window_bench NAME BUILD SCRIPT...: both, for benchmarks that need only the
# program, the agent and the floor window: each SCRIPT runs with their paths.
WINDOW_BENCH_SKIPPED=77

window_bench_ready() {
  local name=$1 build=$2 tool
  shift 2
  app="$build/app/kestrun"
  agent="$build/programs/brel-standin/brel"
  floor="$build/bench/lib/kestrun_bench_floor"
  local missing=""
  for tool in "$app" "$agent" "$floor" "$@"; do
    [[ -x $tool ]] || missing+=" $tool"
  done
  command -v WebKitWebDriver >/dev/null || missing+=" WebKitWebDriver"
  if [[ -n $missing ]]; then
    echo "$name: skipped (needs$missing)"
    return 1
  fi
}

window_bench_run() {
  NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
    node "$@" 2> >(grep -v 'dbus-daemon\|SpiRegistry' >&2)
}

window_bench() {
  local name=$1 build script
  build=$(realpath "$2")
  shift 2
  window_bench_ready "$name" "$build" || return $WINDOW_BENCH_SKIPPED
  for script in "$@"; do
    window_bench_run "$script" "$app" "$agent" "$floor"
  done
}
