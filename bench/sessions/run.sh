#!/usr/bin/env bash
# Session files: listing 5,000 sessions of ~200 KB against walking them and
# reading each one's first 8 KiB, and the transcript of a 100 MB session
# against reading it once (time) and against its JSON answer (peak memory),
# and through kestrun-invoke --stdio against reading it once and filling a
# reply-sized buffer; then the same session opened in the real window (open.mjs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/window.sh"
build=$(realpath "${1:-build}")
tool="$build/bench/sessions/sessions_bench"
[[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$tool" gen-list "$work/list" "${SESSIONS_COUNT:-5000}" 200000
"$tool" list "$work/list"
rm -rf "$work/list"

big="$work/big.jsonl"
"$tool" gen-transcript "$big" "${TRANSCRIPT_BYTES:-100000000}"
# Best of three runs for each; memory is the peak growth of a fresh process.
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
floors=() writes=() serialized=() document=()
for _ in 1 2 3; do
  read -r t _ < <("$tool" read-floor "$big"); floors+=("$t")
  read -r t out_bytes rss_ser < <("$tool" transcript "$big"); serialized+=("$t")
  read -r t _ < <("$tool" write-floor "$big" "$out_bytes"); writes+=("$t")
  read -r t _ rss_doc < <("$tool" transcript-document "$big"); document+=("$t")
done
python3 - "$(best "${floors[@]}")" "$(best "${serialized[@]}")" "$(best "${document[@]}")" \
  "$(best "${writes[@]}")" "$out_bytes" "$rss_ser" "$rss_doc" "$(stat -c %s "$big")" <<'PY'
import sys
floor, ser, doc, write = map(float, sys.argv[1:5])
out, rss_ser, rss_doc, size = map(int, sys.argv[5:9])
mib = 2**20
print(f"session_transcript of {size/1e6:.0f} MB ({out/mib:.0f} MiB answer); floor (read once) {floor*1e3:.1f} ms")
print(f"  serialised answer: {ser*1e3:.0f} ms, ratio {ser/floor:.1f}x (aim <= 4x); "
      f"peak memory {rss_ser/1024:.0f} MiB, ratio {rss_ser*1024/out:.2f}x (aim <= 1.5x)")
print(f"  against reading once and writing the answer's bytes to fresh memory "
      f"({write*1e3:.0f} ms): ratio {ser/write:.2f}x")
print(f"  JSON document + dump: {doc*1e3:.0f} ms, ratio {doc/floor:.1f}x; "
      f"peak memory {rss_doc/1024:.0f} MiB, ratio {rss_doc*1024/out:.2f}x")
PY

"$tool" stdio "$big" "$build/programs/kestrun-invoke/kestrun-invoke"

"$tool" reply "$big" "$work/answer.json"
# Without the window's tools the lines above stand, and the run counts as skipped.
window_bench_ready "sessions: opening in the window" "$build" || exit $WINDOW_BENCH_SKIPPED
window_bench_run "$here/open.mjs" "$app" "$agent" "$floor" "$big" "$work/answer.json"
