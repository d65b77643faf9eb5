#!/usr/bin/env bash
# The AppImage runtime over a small image: the launcher variables and
# arguments AppRun gets, its exit status, signals passed on, the unpacking
# roads (their temporary folder removed after) and the FUSE mount where this
# machine has one; damaged images on every road, a restart that runs a new
# runtime in the application's process, one descriptor of its own file.
# Usage: appimage_runtime.sh RUNTIME
set -euo pipefail
[[ -z ${TRACE:-} ]] || set -x
RUNTIME=$1
WORK=$(mktemp -d)
RUNNER=
# Mounts this test made (under $WORK), lazily: one whose server died hangs
# whatever lists it.
our_mounts() { awk -v work="$WORK" 'index($2, work) == 1 { print $2 }' /proc/mounts; }
cleanup() {
  if [[ -n $RUNNER ]]; then
    kill "$RUNNER" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$RUNNER" 2>/dev/null || break; sleep 0.1; done
    # The whole group where the run has one of its own (the restart's).
    kill -KILL -- -"$RUNNER" 2>/dev/null || kill -KILL "$RUNNER" 2>/dev/null || true
    wait "$RUNNER" 2>/dev/null || true
  fi
  for mount in $(our_mounts); do fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$2"; }

# AppRun writes what it got into $REPORT, then exits with 7 (or waits for a
# TERM, with WAIT set).
mkdir -p "$WORK/AppDir/usr/share/kept" "$WORK/AppDir/locked"
# With RESTART (a file) set, it first restarts as the self-update does: it
# leaves a child still running, replaces the AppImage file by a copy and
# runs it in its own process; the file gets the pid of that child. The new
# runtime inherits what an application may leave set: TERM blocked and
# SIGCHLD ignored.
cat > "$WORK/AppDir/AppRun" <<'SH'
#!/bin/sh
if [ -n "$RESTART" ]; then
  sleep 0.3 &
  echo $! > "$RESTART"
  unset RESTART
  cp "$APPIMAGE" "$APPIMAGE.new" && mv "$APPIMAGE.new" "$APPIMAGE"
  exec perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); $SIG{CHLD} = "IGNORE"; exec @ARGV' \
    "$APPIMAGE" "$@"
fi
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
export TMPDIR="$WORK/tmp" REPORT="$WORK/report" WAIT= RESTART=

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
have_fuse=1
if grep -q "FUSE is not available" "$WORK/stderr"; then
  have_fuse=0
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

# A damaged image says so on every road (what it cannot read, or where it
# ends), is not taken for a missing FUSE or a missing file, and leaves no
# process of its run (each carries RUN_TAG), no mount and no half unpacked
# folder; a cut inside the runtime never crashes it.
runtime_size=$(stat -c %s "$RUNTIME")
# The image's own length (the superblock's bytes_used), without the padding.
image_size=$(od -An -tu8 -j40 -N8 "$WORK/image.squashfs" | tr -d ' ')
damaged="this AppImage is damaged or incomplete"
tagged() { grep -lsF "RUN_TAG=$1" /proc/[0-9]*/environ || true; }
damaged_on_every_road() {
  local file=$1 what=$2 says=$3 road where status tag left
  chmod 0755 "$file"
  for road in "" --appimage-extract-and-run --appimage-extract; do
    where="$what${road:+, $road}" tag="$BASHPID-$RANDOM-$RANDOM"
    status=0
    (cd "$WORK/elsewhere" && RUN_TAG=$tag timeout -k 5 30 "$file" $road) 2> "$WORK/stderr" || status=$?
    [[ $status != 0 && $status -lt 128 ]] || fail "$where: status $status: '$(cat "$WORK/stderr")'"
    grep -qF "appimage: $damaged: $says" "$WORK/stderr" || fail "$where: said '$(cat "$WORK/stderr")'"
    ! grep -qE "cannot start|No such file|Input/output" "$WORK/stderr" || fail "$where: said '$(cat "$WORK/stderr")'"
    # (Where this machine has no FUSE, the mount's road notes it first.)
    if [[ -n $road || $have_fuse == 1 ]] && grep -q FUSE "$WORK/stderr"; then fail "$where: blamed FUSE"; fi
    left=$(tagged "$tag")
    for _ in $(seq 50); do [[ -z $left ]] && break; sleep 0.1; left=$(tagged "$tag"); done
    [[ -z $left ]] || fail "$where: left $left"
    [[ -z $(our_mounts) ]] || fail "$where: left the mount $(our_mounts)"
    [[ ! -e $WORK/elsewhere/squashfs-root ]] || fail "$where: left a half squashfs-root"
  done
}
rm -rf "$WORK/elsewhere/squashfs-root"
# cut at | what the message says
cuts=(
  "$((runtime_size - 8))|cannot read its ELF section table: the file ends at byte $((runtime_size - 8))"
  "$((runtime_size + 40))|cannot read the squashfs header at byte $runtime_size: the file ends at byte $((runtime_size + 40))"
  "$((runtime_size + image_size / 2))|the squashfs image at byte $runtime_size needs"
)
for row in "${cuts[@]}"; do
  at=${row%%|*} says=${row#*|}
  head -c "$at" "$APP" > "$WORK/Cut.AppImage"
  damaged_on_every_road "$WORK/Cut.AppImage" "cut at byte $at" "$says"
done
# A copy of FILE with the bytes HEX (pairs of digits) written at AT.
patched() {
  local file=$1 at=$2 hex=$3
  cp "$file" "$WORK/Patched.AppImage"
  printf "$(sed 's/../\\x&/g' <<< "$hex")" | dd of="$WORK/Patched.AppImage" bs=1 seek="$at" conv=notrunc status=none
}
# VALUE as COUNT bytes, least significant first, in hex.
little() { printf "%0$(($2 * 2))x" "$1" | fold -w2 | tac | tr -d '\n'; }
# The byte at AT of FILE with every bit flipped, in hex.
flipped() { printf %02x $(($(od -An -tu1 -j"$2" -N1 "$1") ^ 255)); }
# Superblock values the reader would divide by, shift by or seek to:
# superblock offset | bytes | what the message says.
header="the squashfs header at byte $runtime_size is wrong"
wrong=(
  "12|$(little 0 4)|$header: block size 0, not a power of two from 4096 to 1048576"
  "12|$(little 1 4)|$header: block size 1, not a power of two from 4096 to 1048576"
  "12|$(little 0xffffffff 4)|$header: block size 4294967295, not a power of two from 4096 to 1048576"
  "22|$(little 16 2)|$header: block size 131072 with block log 16"
  "20|$(little 9 2)|$header: unknown compression 9"
  "64|$(little $((image_size + 4096)) 8)|$header: its inode table starts at byte $((image_size + 4096)), past its end at $image_size"
  "32|$(little $((1 << 40)) 8)|$header: its root folder's entry lies past its end"
)
for row in "${wrong[@]}"; do
  IFS='|' read -r at hex says <<< "$row"
  patched "$APP" $((runtime_size + at)) "$hex"
  damaged_on_every_road "$WORK/Patched.AppImage" "superblock byte $at set to $hex" "$says"
done
# A flipped byte in the tables and in the program's blocks (the start of a
# compressed block, which no decompressor takes): on the mount too the
# runtime names what it cannot read. The program: a real one, in blocks of
# its own.
mkdir -p "$WORK/Program"
cp "$(type -P true)" "$WORK/Program/AppRun"
mksquashfs "$WORK/Program" "$WORK/program.squashfs" -root-owned -noappend -quiet -comp zstd -b 4K \
  -no-fragments >/dev/null
cat "$RUNTIME" "$WORK/program.squashfs" > "$WORK/Program.AppImage"
table() { od -An -tu8 -j"$1" -N8 "$WORK/image.squashfs" | tr -d ' '; }
flips=(
  "$APP|$((runtime_size + $(table 64) + 2))|the inode table|cannot read the image's root folder"
  "$APP|$((runtime_size + $(table 72) + 2))|the directory table|cannot read the image's folders"
  "$WORK/Program.AppImage|$((runtime_size + 96))|the program's blocks|cannot read AppRun in the image"
)
for row in "${flips[@]}"; do
  IFS='|' read -r file at what says <<< "$row"
  patched "$file" "$at" "$(flipped "$file" "$at")"
  damaged_on_every_road "$WORK/Patched.AppImage" "a flipped byte in $what" "$says"
done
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
[[ ! -e $WORK/big-out/squashfs-root ]] || fail "the failed extraction left squashfs-root"

# A temporary folder that cannot be made is named as the cause, on the
# mount's road too, before any talk of FUSE.
for road in "" --appimage-extract-and-run; do
  status=0; TMPDIR="$WORK/missing" "$APP" $road 2> "$WORK/stderr" || status=$?
  [[ $status == 127 ]] &&
    grep -qF "appimage: cannot make a temporary folder in $WORK/missing (TMPDIR): No such file or directory" "$WORK/stderr" &&
    ! grep -q FUSE "$WORK/stderr" || fail "an unusable TMPDIR${road:+, $road}: status $status, '$(cat "$WORK/stderr")'"
done

# A restart as the self-update makes it, mounted (where FUSE works here) and
# unpacked: the new runtime reaps the child the application left; the first
# one lets go of its mount or folder and of the replaced file while it
# waits; a TERM to it ends both runs with AppRun's status.
restart_roads=(1)
[[ $have_fuse == 0 ]] || restart_roads+=(0)
for unpack in "${restart_roads[@]}"; do
  what="a restart" && [[ $unpack == 0 ]] || what+=", unpacked"
  rm -f "$REPORT" "$WORK/left"
  APPIMAGE_EXTRACT_AND_RUN=$unpack RESTART="$WORK/left" WAIT=1 setsid "$APP" & RUNNER=$!
  for _ in $(seq 200); do grep -qs waiting "$REPORT" && break; sleep 0.1; done
  grep -qs waiting "$REPORT" || fail "$what: the second run did not start"
  first=$RUNNER left=$(cat "$WORK/left")
  held() { ls -l "/proc/$first/fd" | grep -c 'Test.AppImage (deleted)' || true; }
  for _ in $(seq 100); do
    [[ ! -e /proc/$left && $(ls -A "$TMPDIR" | wc -l) == 1 && $(our_mounts | wc -l) -le 1 && $(held) == 0 ]] && break
    sleep 0.1
  done
  [[ ! -e /proc/$left ]] || fail "$what: the child the application left stays: $(cat "/proc/$left/stat")"
  [[ $(ls -A "$TMPDIR" | wc -l) == 1 ]] || fail "$what: the first run's folder stays: $(ls -A "$TMPDIR")"
  [[ $(our_mounts | wc -l) -le 1 ]] || fail "$what: the first run's mount stays: $(our_mounts)"
  [[ $(held) == 0 ]] || fail "$what: the first runtime holds the replaced file"
  # Only the first runtime gets the TERM; it has ended once it is a zombie
  # (or already reaped by this shell).
  ended() { [[ ! -e /proc/$RUNNER || $(cut -d' ' -f3 "/proc/$RUNNER/stat" 2>/dev/null) == Z ]]; }
  kill -TERM "$RUNNER"
  for _ in $(seq 300); do ended && break; sleep 0.1; done
  ended || fail "$what: a TERM did not end the runs"
  status=0; wait "$RUNNER" || status=$?
  RUNNER=
  [[ $status == 5 ]] || fail "$what: after TERM the status is $status, not AppRun's 5"
  [[ -z $(ls -A "$TMPDIR") && -z $(our_mounts) ]] || fail "$what: left $(ls -A "$TMPDIR") $(our_mounts)"
done

# One descriptor of its own file on every road: the runtime opens the file
# once (counted by a preloaded library that notes each open of it), so a
# file renamed over it meanwhile is never read in part.
cat > "$WORK/opens.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
static void note(int fd) {
  const char* log = getenv("OPENS_LOG");
  const char* inode = getenv("OPENS_INODE");
  struct stat info;
  char text[32];
  if (fd < 0 || !log || !inode || fstat(fd, &info) != 0) return;
  snprintf(text, sizeof text, "%llu", (unsigned long long)info.st_ino);
  if (strcmp(text, inode) != 0) return;
  int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out >= 0) {
    (void)!write(out, "open\n", 5);
    close(out);
  }
}
#define NOTED(name)                                                             \
  int name(const char* path, int flags, ...) {                                  \
    static int (*real)(const char*, int, ...);                                  \
    if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name);  \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    mode_t mode = va_arg(args, mode_t);                                         \
    va_end(args);                                                               \
    int fd = real(path, flags, mode);                                           \
    note(fd);                                                                   \
    return fd;                                                                  \
  }
NOTED(open)
NOTED(open64)
C
if cc -shared -fPIC -o "$WORK/opens.so" "$WORK/opens.c" -ldl 2> "$WORK/stderr"; then
  # The large image, whole: its big file is unpacked by several readers.
  cat "$RUNTIME" "$WORK/big.squashfs" > "$WORK/Big.AppImage"
  rm -rf "$WORK/big-out/squashfs-root"
  for road in "" --appimage-extract-and-run --appimage-extract; do
    rm -f "$WORK/opens"
    (cd "$WORK/big-out" && LD_PRELOAD="$WORK/opens.so" OPENS_LOG="$WORK/opens" \
      OPENS_INODE=$(stat -c %i "$WORK/Big.AppImage") "$WORK/Big.AppImage" $road) 2> /dev/null || true
    [[ $(wc -l < "$WORK/opens") == 1 ]] || fail "${road:-the mount}: the runtime opened its file $(wc -l < "$WORK/opens") times"
  done
else
  echo "note: no C compiler here, the runtime's opens of its file were not counted: $(cat "$WORK/stderr")"
fi

status=0; "$APP" --appimage-mount 2> "$WORK/stderr" || status=$?
[[ $status == 2 ]] && grep -q "unknown option" "$WORK/stderr" || fail "an unknown option gave $status"
echo "appimage runtime: ok"
