#!/usr/bin/env bash
# bench/run on a scratch folder of made-up benchmarks: one within its aim, one
# that misses it, one skipped for a missing tool, one that fails. The runner
# must count each as what it is, list the missed line, and end non-zero; and
# the aim reader must judge each line of aims.txt as that table says.
# Usage: runner.sh SOURCE_DIR
set -euo pipefail
source_dir=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The reader, line by line.
node --input-type=module - "$source_dir/bench/lib/aims.mjs" "$here/aims.txt" <<'JS' || fail "the aim reader misjudged lines"
import { readFileSync } from "node:fs";
const [reader, table] = process.argv.slice(2);
const { judge } = await import(reader);
let wrong = 0;
for (const row of readFileSync(table, "utf8").split("\n")) {
  if (!row || row.startsWith("#")) continue;
  const [want, line] = row.split("\t");
  const got = judge(line);
  if (got !== want) {
    console.error(`${got} (not ${want}): ${line}`);
    wrong++;
  }
}
process.exit(wrong ? 1 : 0);
JS

mkdir -p "$work/bench/lib"
cp "$source_dir/bench/run" "$work/bench/run"
cp "$source_dir/bench/lib/aims.mjs" "$source_dir/bench/lib/window.sh" "$work/bench/lib/"
make_bench() {
  mkdir -p "$work/bench/$1"
  printf '%s\n' "$2" >"$work/bench/$1/run.sh"
}
make_bench within 'echo "within: 1.0 ms = 1.10x the floor (aim <= 1.3x)"'
make_bench missing 'echo "missing: 1.0 ms = 1.60x the floor (aim <= 1.3x)"'
# A window benchmark whose build has no program.
make_bench windowless 'source "$(dirname "$0")/../lib/window.sh"; window_bench windowless "$1" none.mjs'
make_bench broken 'echo "broken: started"; exit 3'
mkdir -p "$work/build"

status=0
out=$(bash "$work/bench/run" "$work/build" 2>&1) || status=$?
echo "$out"
((status != 0)) || fail "a run with a failed benchmark and a missed aim ended 0"
grep -qx '2 ran, 1 failed, 1 skipped' <<<"$out" || fail "the counts are wrong"
grep -qx 'skipped: windowless' <<<"$out" || fail "the windowless benchmark is not counted as skipped"
grep -qx 'failed: broken' <<<"$out" || fail "the broken benchmark is not counted as failed"
grep -qx '  missing: missing: 1.0 ms = 1.60x the floor (aim <= 1.3x)' <<<"$out" || fail "the missed line is not listed"
! grep -q '^  within:' <<<"$out" || fail "a line within its aim is listed"

# Without the failure, the missed aim alone makes the status non-zero.
rm -r "$work/bench/broken"
status=0
out=$(bash "$work/bench/run" "$work/build" 2>&1) || status=$?
((status != 0)) || fail "a run with a missed aim ended 0"
grep -qx '2 ran, 0 failed, 1 skipped' <<<"$out" || fail "the counts are wrong: $out"

# Within every aim, and a skip, it ends 0.
rm -r "$work/bench/missing"
status=0
out=$(bash "$work/bench/run" "$work/build" 2>&1) || status=$?
((status == 0)) || fail "a run within its aims ended $status: $out"
grep -qx 'every line met its aim' <<<"$out" || fail "no word that every line met its aim"
echo "bench runner: ok"
