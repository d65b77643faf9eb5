#!/usr/bin/env bash
# kestrun-stamp over small files holding a stamp block: values read and
# rewritten in place, and the refusals that leave a file untouched (a value
# too long for its field, no block, two blocks).
# Usage: kestrun_stamp.sh KESTRUN_STAMP
set -euo pipefail
STAMP=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A field of `size` bytes: the text, then NUL bytes.
field() { printf '%s' "$1"; head -c $(($2 - ${#1})) /dev/zero; }
block() {
  field kestrun-build-stamp-1 24
  field "$1" 32
  field "$2" 16
  field "$3" 256
}
{ printf 'ELF before'; block 1.2.3 "" key-one; printf 'after'; } > "$WORK/program"

[[ $("$STAMP" "$WORK/program") == $'version 1.2.3\nbundle-type \nupdater-pubkey key-one' ]] ||
  fail "read: $("$STAMP" "$WORK/program")"
size=$(stat -c %s "$WORK/program")
"$STAMP" "$WORK/program" --version 1.2.4 --bundle-type appimage
[[ $("$STAMP" "$WORK/program") == $'version 1.2.4\nbundle-type appimage\nupdater-pubkey key-one' ]] ||
  fail "rewrite: $("$STAMP" "$WORK/program")"
[[ $(stat -c %s "$WORK/program") == "$size" ]] || fail "the file changed size"
[[ $(head -c 10 "$WORK/program") == "ELF before" && $(tail -c 5 "$WORK/program") == after ]] ||
  fail "bytes around the block changed"
# A shorter value over a longer one: the rest of its field is NUL again.
"$STAMP" "$WORK/program" --bundle-type deb
cmp -s "$WORK/program" <({ printf 'ELF before'; block 1.2.4 deb key-one; printf 'after'; }) ||
  fail "a second stamp left bytes of the first"

# The longest version that fits, then one byte more.
"$STAMP" "$WORK/program" --version "$(printf '9%.0s' $(seq 31))" || fail "31 bytes refused"
before=$(sha256sum < "$WORK/program")
if "$STAMP" "$WORK/program" --version "$(printf '9%.0s' $(seq 32))" 2>/dev/null; then fail "32 bytes taken"; fi
[[ $(sha256sum < "$WORK/program") == "$before" ]] || fail "a refused value changed the file"

printf 'no block here' > "$WORK/none"
if "$STAMP" "$WORK/none" --version 2.0.0 2>/dev/null; then fail "a file without a block was stamped"; fi
{ block 1.0.0 deb k; block 1.0.0 deb k; } > "$WORK/two"
if "$STAMP" "$WORK/two" --version 2.0.0 2>/dev/null; then fail "a file with two blocks was stamped"; fi
[[ $(grep -c 2.0.0 "$WORK/two") == 0 ]] || fail "a refused file changed"
echo "kestrun-stamp: ok"
