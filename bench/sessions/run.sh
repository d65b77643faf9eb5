#!/usr/bin/env bash
# Session files: listing 5,000 sessions of ~200 KB against walking them and
# reading each one's first 8 KiB, and the transcript of a 100 MB session
# against reading it once (time) and against its JSON answer (peak memory).
set -euo pipefail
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
best_floor=""
best_run=""
for _ in 1 2 3; do
  read -r floor _ < <("$tool" read-floor "$big")
  read -r took out_bytes rss_kib messages < <("$tool" transcript "$big")
  best_floor=$(python3 -c "print(min(float(x) for x in '$floor ${best_floor}'.split()))")
  best_run=$(python3 -c "print(min(float(x) for x in '$took ${best_run}'.split()))")
done
python3 - "$best_floor" "$best_run" "$out_bytes" "$rss_kib" "$messages" "$(stat -c %s "$big")" <<'PY'
import sys
floor, run, out, rss, msgs, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
print(f"session_transcript: {size/1e6:.0f} MB, {msgs} messages; floor {floor*1e3:.1f} ms, "
      f"transcript {run*1e3:.1f} ms, ratio {run/floor:.2f}x (aim <= 4x)")
print(f"session_transcript peak memory: {rss/1024:.0f} MiB for {out/2**20:.0f} MiB of JSON, "
      f"ratio {rss*1024/out:.2f}x (aim <= 1.5x)")
PY
