#!/usr/bin/env bash
# The command-line phone against the headless host, on loopback: answers,
# the "net" of hello, a download checked against its digest, a refusal, the
# relay road, and a phone that leaves with 308 reported as "move".
# Usage: remote_phone.sh HOST_TOOL PHONE_TOOL
set -euo pipefail
HOST_TOOL=$1
PHONE_TOOL=$2
WORK=$(mktemp -d)
HOST_PID=
cleanup() {
  if [[ -n $HOST_PID ]]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- host output" >&2; cat "$WORK/host.out" "$WORK/host.err" >&2 || true; exit 1; }
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -n1; }

cd "$WORK"
PHONE_KEY=$("$PHONE_TOOL" keygen phone.key | field key)
[[ ${#PHONE_KEY} == 64 ]] || fail "keygen printed no key"
[[ $(stat -c %a phone.key) == 600 ]] || fail "the phone's key is not private"
head -c 300000 /dev/urandom > shared.bin
cat > script.json <<JSON
{"answers": {"hello": {"result": {"a": 1}}, "slow": {"result": "late", "delay_ms": 150},
             "bad": {"error": "sessão não encontrada"}},
 "files": {"f1": {"path": "$WORK/shared.bin", "name": "shared.bin"}},
 "on_connect": [{"event": "welcome", "data": {"x": 1}}]}
JSON

"$HOST_TOOL" --dir "$WORK/remote" --script script.json --allow "$PHONE_KEY=cli" --lan-ip 127.0.0.2 \
  > host.out 2> host.err &
HOST_PID=$!
for _ in $(seq 100); do grep -q '"event":"ready"' host.out && break; sleep 0.1; done
READY=$(grep '"event":"ready"' host.out) || fail "the host did not start"
KEY=$(field key <<< "$READY")
ADDR=$(field addr <<< "$READY")
LAN=$(field lan <<< "$READY")
PHONE=("$PHONE_TOOL" --key phone.key --host "$KEY")

out=$("${PHONE[@]}" --addr "$ADDR" hello) || fail "hello failed"
grep -qF "{\"t\":\"res\",\"id\":1,\"ok\":true,\"result\":{\"a\":1,\"net\":{\"mode\":\"lan\",\"urls\":[\"$LAN\"]}}}" <<< "$out" \
  || fail "hello answered: $out"

out=$("${PHONE[@]}" --addr "$ADDR" call slow '{"q":1}') || fail "call failed"
grep -qF '{"t":"res","id":2,"ok":true,"result":"late"}' <<< "$out" || fail "call answered: $out"
out=$("${PHONE[@]}" --addr "$ADDR" call bad '{}') || fail "call failed"
grep -qF '{"t":"res","id":2,"ok":false,"error":"sessão não encontrada"}' <<< "$out" || fail "error answered: $out"

out=$("${PHONE[@]}" --addr "$ADDR" get-file f1 --out got.bin) || fail "download failed: $out"
grep -qF '"verified":true' <<< "$out" || fail "download not verified: $out"
cmp -s shared.bin got.bin || fail "the downloaded bytes differ"
out=$("${PHONE[@]}" --addr "$ADDR" get-file f1 --offset 300000) || fail "download at the end failed"
grep -qF '{"bytes":0,' <<< "$out" || fail "offset at the end sent bytes: $out"
if out=$("${PHONE[@]}" --addr "$ADDR" get-file nope 2>&1); then fail "an unknown id was served"; fi
grep -qF '"code":"not_found"' <<< "$out" || fail "unknown id: $out"

# Through the relay server's local-network listener; the phone leaves with 308.
out=$("${PHONE[@]}" --relay "$LAN" --close 308 listen 1) || fail "listen failed"
grep -qF '{"t":"evt","event":"welcome","data":{"x":1}}' <<< "$out" || fail "no event: $out"
for _ in $(seq 100); do grep -q '"reason":"move"' host.out && break; sleep 0.1; done
grep -q '"path":"relay".*"reason":"move"' host.out || fail "the 308 close was not reported as a move over the relay"

kill "$HOST_PID"
wait "$HOST_PID" || fail "the host ended badly"
HOST_PID=
grep -q '"event":"stopped"' host.out || fail "the host did not stop"
# Sessions counted from 1, one per phone run.
grep -q '"event":"connect".*"session":1[,}]' host.out || fail "the first session is not 1"
echo "ok"
