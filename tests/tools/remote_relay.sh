#!/usr/bin/env bash
# The headless host registered with a relay server of our own (kestrun-relayd)
# and the command-line phone reaching it only through that relay, on
# loopback: a request is answered; the relay restarts on the same address
# under the connected phone, and the next request on the same connection is
# answered; the time from the relay listening again to that answer is
# printed.
# Usage: remote_relay.sh HOST_TOOL PHONE_TOOL RELAY_TOOL
set -euo pipefail
HOST_TOOL=$1
PHONE_TOOL=$2
RELAY_TOOL=$3
WORK=$(mktemp -d)
HOST_PID= RELAY_PID= PHONE_PID=
stop() { if [[ -n $1 ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
cleanup() {
  exec 3>&- 2>/dev/null || true
  stop "$PHONE_PID"; stop "$HOST_PID"; stop "$RELAY_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in host.out host.err phone.out phone.err relay.out relay.err; do
    echo "--- $f" >&2; cat "$WORK/$f" >&2 || true
  done
  exit 1
}
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -n1; }
now() { date +%s%N; }
TOKEN=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

# Starts the relay on $1 and waits for its "listening on ADDR" line. The
# relay does not inherit the phone's input (descriptor 3): a write end left
# open in it would keep the phone from ever seeing its input end.
start_relay() {
  : > relay.out
  "$RELAY_TOOL" --listen "$1" --token "$TOKEN" > relay.out 2> relay.err 3>&- &
  RELAY_PID=$!
  for _ in $(seq 200); do grep -q '^listening on ' relay.out && return 0; sleep 0.05; done
  fail "the relay did not listen on $1"
}

cd "$WORK"
start_relay 127.0.0.1:0
RELAY_ADDR=$(sed -n 's/^listening on //p' relay.out)
URL="http://$RELAY_ADDR/"

PHONE_KEY=$("$PHONE_TOOL" keygen phone.key | field key)
"$HOST_TOOL" --dir "$WORK/remote" --allow "$PHONE_KEY=cli" --relay "$URL" --token "$TOKEN" \
  > host.out 2> host.err &
HOST_PID=$!
for _ in $(seq 100); do grep -qs '"event":"ready"' host.out && break; sleep 0.1; done
READY=$(grep '"event":"ready"' host.out) || fail "the host did not start"
KEY=$(field key <<< "$READY")
[[ $(field relay <<< "$READY") == "$URL" ]] || fail "the host names another relay: $READY"

# One long connection through the relay, driven line by line.
mkfifo phone.in
"$PHONE_TOOL" --key phone.key --host "$KEY" --relay "$URL" --token "$TOKEN" session \
  < phone.in > phone.out 2> phone.err &
PHONE_PID=$!
exec 3> phone.in
# Waits for the answer to request $1; prints nothing, fails after $2 seconds.
answered() {
  local tries=$(($2 * 20))
  for _ in $(seq "$tries"); do grep -qs "\"t\":\"res\",\"id\":$1,\"ok\":true" phone.out && return 0; sleep 0.05; done
  fail "request $1 was not answered within $2 s"
}
echo '{"id": 1, "method": "hello"}' >&3
answered 1 20
echo '{"id": 2, "method": "echo", "params": {"n": 2}}' >&3
answered 2 10
grep -q '"event":"connect".*"path":"relay"' host.out || fail "the phone did not come through the relay"

# The relay restarts on its own address under the connected phone.
stop "$RELAY_PID"
RELAY_PID=
sleep 1
start_relay "$RELAY_ADDR"
BACK=$(now)
echo '{"id": 3, "method": "echo", "params": {"n": 3}}' >&3
answered 3 30
DELAY_MS=$((($(now) - BACK) / 1000000))
echo "answer after the relay listened again: $DELAY_MS ms"
# Still the one connection: no second connect, no close.
[[ $(grep -c '"event":"connect"' host.out) == 1 ]] || fail "the phone connected again"
grep -q '"event":"close"' host.out && fail "the connection was closed"

# The phone's input ends: the phone ends its session by itself, with success.
exec 3>&-
for _ in $(seq 100); do kill -0 "$PHONE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PHONE_PID" 2>/dev/null && fail "the phone did not end within 10 s of its input's end"
STATUS=0
wait "$PHONE_PID" || STATUS=$?
PHONE_PID=
[[ $STATUS == 0 ]] || fail "the phone ended with status $STATUS"
echo "ok"
