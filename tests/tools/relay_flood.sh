#!/usr/bin/env bash
# Idle connections flood both relay listeners of the headless host, whose
# open-file limit is held at 512, from ten other machines (127.0.0.3-12):
# a paired phone still downloads over the relay and directly while the flood
# holds on, and the host cuts every connection that never finishes its header
# (one flood sends a byte of header every half second) well before 30 s.
# Usage: relay_flood.sh HOST_TOOL PHONE_TOOL FLOOD_TOOL
set -euo pipefail
HOST_TOOL=$1
PHONE_TOOL=$2
FLOOD_TOOL=$3
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- host output" >&2; tail -n 20 "$WORK/host.out" "$WORK/host.err" >&2 || true; exit 1; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -n1; }
wait_for() { for _ in $(seq 150); do grep -q "$1" "$2" && return 0; sleep 0.1; done; return 1; }

cd "$WORK"
PHONE_KEY=$("$PHONE_TOOL" keygen phone.key | field key)
head -c 200000 /dev/urandom > shared.bin
cat > script.json <<JSON
{"files": {"f1": {"path": "$WORK/shared.bin", "name": "shared.bin"}}}
JSON

# Soft and hard limit alike, so the host cannot raise it.
(ulimit -n 512 && exec "$HOST_TOOL" --dir "$WORK/remote" --script script.json \
  --allow "$PHONE_KEY=cli" --lan-ip 127.0.0.2 > host.out 2> host.err) &
PIDS+=($!)
wait_for '"event":"ready"' host.out || fail "the host did not start"
READY=$(grep '"event":"ready"' host.out)
KEY=$(field key <<< "$READY")
ADDR=$(field addr <<< "$READY")
LAN=$(field lan <<< "$READY")
LOCAL=$(field relay <<< "$READY")
hostport() { sed -E 's|^http://([^/]*)/.*$|\1|' <<< "$1"; }

SOURCES=127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9,127.0.0.10,127.0.0.11,127.0.0.12
"$FLOOD_TOOL" --to "$(hostport "$LAN")" --count 300 --from "$SOURCES" --wait 25 > flood-lan.out &
PIDS+=($!)
"$FLOOD_TOOL" --to "$(hostport "$LOCAL")" --count 300 --from "$SOURCES" --wait 25 --trickle \
  > flood-local.out &
PIDS+=($!)
wait_for opened flood-lan.out || fail "the flood on the local-network listener did not open"
wait_for opened flood-local.out || fail "the flood on the loopback listener did not open"

PHONE=("$PHONE_TOOL" --key phone.key --host "$KEY")
out=$("${PHONE[@]}" --relay "$LAN" get-file f1 --out relayed.bin) || fail "the download over the relay failed: $out"
grep -qF '"verified":true' <<< "$out" || fail "download over the relay not verified: $out"
out=$("${PHONE[@]}" --addr "$ADDR" get-file f1 --out direct.bin) || fail "the direct download failed: $out"
grep -qF '"verified":true' <<< "$out" || fail "direct download not verified: $out"
cmp -s shared.bin relayed.bin && cmp -s shared.bin direct.bin || fail "the downloaded bytes differ"

# Every flood connection is cut by the header deadline, slow sender included.
wait_for closed flood-lan.out && wait_for closed flood-local.out || true
for f in flood-lan.out flood-local.out; do
  for _ in $(seq 300); do grep -q closed "$f" && break; sleep 0.1; done
  grep -q '{"closed": 300}' "$f" || fail "$f: the host kept connections open: $(cat "$f")"
done
echo "ok"
