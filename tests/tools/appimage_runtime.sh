#!/usr/bin/env bash
# The AppImage runtime over a small image: the launcher variables and
# arguments AppRun gets, its exit status, signals passed on, the unpacking
# roads (their temporary folder removed after) and the FUSE mount where this
# machine has one.
# Usage: appimage_runtime.sh RUNTIME
set -euo pipefail
[[ -z ${TRACE:-} ]] || set -x
RUNTIME=$1
WORK=$(mktemp -d)
RUNNER=
cleanup() {
  if [[ -n $RUNNER ]]; then kill "$RUNNER" 2>/dev/null || true; wait "$RUNNER" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$2"; }

# AppRun writes what it got into $REPORT, then exits with 7 (or waits for a
# TERM, with WAIT set).
mkdir -p "$WORK/AppDir/usr/share/kept" "$WORK/AppDir/locked"
cat > "$WORK/AppDir/AppRun" <<'SH'
#!/bin/sh
{
  echo "APPDIR=$APPDIR"
  echo "APPIMAGE=$APPIMAGE"
  echo "ARGV0=$ARGV0"
  echo "OWD=$OWD"
  echo "ARGS=$*"
  echo "DATA=$(cat "$APPDIR/usr/share/kept/data.txt")"
} > "$REPORT"
if [ -n "$WAIT" ]; then
  trap 'echo TERM >> "$REPORT"; exit 5' TERM
  echo waiting >> "$REPORT"
  while :; do sleep 0.05; done
fi
exit 7
SH
chmod 0755 "$WORK/AppDir/AppRun"
echo "kept bytes" > "$WORK/AppDir/usr/share/kept/data.txt"
chmod 0640 "$WORK/AppDir/usr/share/kept/data.txt"
ln -s usr/share/kept/data.txt "$WORK/AppDir/data-link"
echo "inside" > "$WORK/AppDir/locked/file"
chmod 0555 "$WORK/AppDir/locked"
mksquashfs "$WORK/AppDir" "$WORK/image.squashfs" -root-owned -noappend -quiet -comp zstd >/dev/null
cat "$RUNTIME" "$WORK/image.squashfs" > "$WORK/Test.AppImage"
chmod 0755 "$WORK/Test.AppImage"
APP="$WORK/Test.AppImage"
mkdir -p "$WORK/tmp" "$WORK/elsewhere"
export TMPDIR="$WORK/tmp" REPORT="$WORK/report" WAIT=

[[ $("$APP" --appimage-offset) == $(stat -c %s "$RUNTIME") ]] || fail "the offset is not the runtime's size"
[[ $(head -c 11 "$APP" | tail -c 3 | od -An -tx1 | tr -d ' ') == 414902 ]] || fail "no type-2 mark"

# Both unpacking roads: variables, arguments, status, nothing left behind.
check_run() {
  local what=$1 args=$2 status=$3
  [[ $status == 7 ]] || fail "$what: exit status $status, not AppRun's 7"
  [[ $(value APPIMAGE "$REPORT") == "$APP" ]] || fail "$what: APPIMAGE $(value APPIMAGE "$REPORT")"
  [[ $(value ARGV0 "$REPORT") == ../Test.AppImage ]] || fail "$what: ARGV0 $(value ARGV0 "$REPORT")"
  [[ $(value OWD "$REPORT") == "$WORK/elsewhere" ]] || fail "$what: OWD $(value OWD "$REPORT")"
  [[ $(value ARGS "$REPORT") == "$args" ]] || fail "$what: arguments '$(value ARGS "$REPORT")'"
  [[ $(value DATA "$REPORT") == "kept bytes" ]] || fail "$what: the image's file reads '$(value DATA "$REPORT")'"
  [[ -z $(ls -A "$TMPDIR") ]] || fail "$what: left $(ls -A "$TMPDIR") behind"
}
cd "$WORK/elsewhere"
status=0; APPIMAGE_EXTRACT_AND_RUN=1 ../Test.AppImage one "two words" || status=$?
[[ $(value APPDIR "$REPORT") == "$TMPDIR"/appimage_extracted_* ]] || fail "APPDIR $(value APPDIR "$REPORT")"
check_run "APPIMAGE_EXTRACT_AND_RUN=1" "one two words" "$status"
status=0; ../Test.AppImage --appimage-extract-and-run three || status=$?
check_run "--appimage-extract-and-run" "three" "$status"

# The mount where FUSE works here; otherwise the note and the unpacking road.
status=0; ../Test.AppImage four 2> "$WORK/stderr" || status=$?
if grep -q "FUSE is not available" "$WORK/stderr"; then
  [[ $(value APPDIR "$REPORT") == "$TMPDIR"/appimage_extracted_* ]] || fail "no FUSE, yet APPDIR $(value APPDIR "$REPORT")"
  echo "note: no FUSE here, the fallback was checked"
else
  [[ $(value APPDIR "$REPORT") == "$TMPDIR"/.mount_* ]] || fail "mounted, yet APPDIR $(value APPDIR "$REPORT")"
  ! grep -q "$TMPDIR" /proc/self/mounts || fail "the mount stayed"
fi
check_run "the mount" "four" "$status"

# A TERM to the runtime reaches AppRun, whose status comes back.
WAIT=1 ../Test.AppImage --appimage-extract-and-run & RUNNER=$!
for _ in $(seq 100); do grep -qs waiting "$REPORT" && break; sleep 0.05; done
kill -TERM "$RUNNER"
status=0; wait "$RUNNER" || status=$?
RUNNER=
[[ $status == 5 ]] || fail "after TERM the status is $status, not AppRun's 5"
grep -q '^TERM$' "$REPORT" || fail "AppRun did not get the TERM"
[[ -z $(ls -A "$TMPDIR") ]] || fail "the unpacked folder stayed after TERM"

# --appimage-extract: the tree as it was packed, in ./squashfs-root.
"$APP" --appimage-extract
[[ $(stat -c %a squashfs-root/AppRun) == 755 ]] || fail "AppRun lost its mode"
[[ $(stat -c %a squashfs-root/usr/share/kept/data.txt) == 640 ]] || fail "a file's mode changed"
[[ $(readlink squashfs-root/data-link) == usr/share/kept/data.txt ]] || fail "the link changed"
[[ $(stat -c %a squashfs-root/locked) == 755 ]] || fail "a read-only folder is $(stat -c %a squashfs-root/locked), not 555 plus the owner's write"
[[ $(cat squashfs-root/locked/file) == inside ]] || fail "the read-only folder was not filled"
chmod -R u+w squashfs-root

# A link already in the folder being unpacked into leads no write outside
# it: squashfs-root itself, or a folder inside it, linked elsewhere.
for planted in squashfs-root squashfs-root/usr; do
  rm -rf "$WORK/plant" "$WORK/outside"
  mkdir -p "$WORK/plant/squashfs-root" "$WORK/outside"
  rm -rf "$WORK/plant/$planted"
  ln -s "$WORK/outside" "$WORK/plant/$planted"
  status=0; (cd "$WORK/plant" && "$APP" --appimage-extract) 2> "$WORK/stderr" || status=$?
  [[ $status != 0 ]] || fail "$planted linked elsewhere: the extraction said it succeeded"
  [[ -z $(ls -A "$WORK/outside") ]] || fail "$planted linked elsewhere: wrote $(ls -A "$WORK/outside") outside"
done

# A damaged image says so, with where it ends, on every road, and is not
# taken for a missing FUSE; a cut inside the runtime never crashes it.
runtime_size=$(stat -c %s "$RUNTIME")
# The image's own length (the superblock's bytes_used), without the padding.
image_size=$(od -An -tu8 -j40 -N8 "$WORK/image.squashfs" | tr -d ' ')
damaged="this AppImage is damaged or incomplete"
# cut at | what the message says
cuts=(
  "$((runtime_size - 8))|cannot read its ELF section table: the file ends at byte $((runtime_size - 8))"
  "$((runtime_size + 40))|cannot read the squashfs header at byte $runtime_size: the file ends at byte $((runtime_size + 40))"
  "$((runtime_size + image_size / 2))|the squashfs image at byte $runtime_size needs"
)
for row in "${cuts[@]}"; do
  at=${row%%|*} says=${row#*|}
  head -c "$at" "$APP" > "$WORK/Cut.AppImage"
  chmod 0755 "$WORK/Cut.AppImage"
  for road in "" --appimage-extract-and-run --appimage-extract; do
    status=0; (cd "$WORK/elsewhere" && "$WORK/Cut.AppImage" $road) 2> "$WORK/stderr" || status=$?
    what="cut at byte $at${road:+, $road}"
    [[ $status != 0 && $status -lt 128 ]] || fail "$what: status $status"
    grep -qF "appimage: $damaged: $says" "$WORK/stderr" || fail "$what: said '$(cat "$WORK/stderr")'"
    ! grep -q FUSE "$WORK/stderr" || fail "$what: blamed FUSE"
  done
done
rm -rf "$WORK/elsewhere/squashfs-root"
# Not a squashfs image where one should start.
cp "$APP" "$WORK/Bad.AppImage"
printf 'XXXX' | dd of="$WORK/Bad.AppImage" bs=1 seek="$runtime_size" conv=notrunc status=none
status=0; "$WORK/Bad.AppImage" 2> "$WORK/stderr" || status=$?
[[ $status != 0 ]] && grep -qF "$damaged: no squashfs image at byte $runtime_size" "$WORK/stderr" ||
  fail "a wrong mark gave $status: '$(cat "$WORK/stderr")'"

# A file of many blocks, which several threads unpack at once: every byte in
# its place; a damaged block in it is reported as damage, never a success.
mkdir -p "$WORK/Big"
cp "$WORK/AppDir/AppRun" "$WORK/Big/AppRun"
seq 1 1500000 > "$WORK/Big/big.txt"
mksquashfs "$WORK/Big" "$WORK/big.squashfs" -root-owned -noappend -quiet -comp zstd -b 128K >/dev/null
cat "$RUNTIME" "$WORK/big.squashfs" > "$WORK/Big.AppImage"
chmod 0755 "$WORK/Big.AppImage"
mkdir -p "$WORK/big-out"
(cd "$WORK/big-out" && "$WORK/Big.AppImage" --appimage-extract)
cmp "$WORK/Big/big.txt" "$WORK/big-out/squashfs-root/big.txt" || fail "a large file unpacked differs"
rm -rf "$WORK/big-out/squashfs-root"
# Zeros over a stretch of its compressed blocks (they start right after the
# 96-byte superblock).
dd if=/dev/zero of="$WORK/Big.AppImage" bs=1 seek=$((runtime_size + 96 + 300000)) count=4096 \
  conv=notrunc status=none
status=0; (cd "$WORK/big-out" && "$WORK/Big.AppImage" --appimage-extract) 2> "$WORK/stderr" || status=$?
[[ $status != 0 ]] && grep -qF "$damaged: cannot read big.txt in the image" "$WORK/stderr" ||
  fail "a damaged block in a large file gave $status: '$(cat "$WORK/stderr")'"

status=0; "$APP" --appimage-mount 2> "$WORK/stderr" || status=$?
[[ $status == 2 ]] && grep -q "unknown option" "$WORK/stderr" || fail "an unknown option gave $status"
echo "appimage runtime: ok"
