#!/usr/bin/env bash
# End to end: a card that something else holds is refused, and refused means untouched. Each row
# flashes a held card together with a free one (or, in the last row, a card another flash of ours
# is writing) and checks that the held card keeps every byte and every mount, and that the other
# flash ends with the image on its card, byte for byte:
# - another program holds the card with O_EXCL;
# - a file system of the card is mounted through `mount -o loop`, and a program holds the card;
# - a file system of the card is mounted and a program works in it;
# - a second process flashes a card the first is writing; the first is held by its card (our FUSE
#   card, tests/fault) in its wifi.txt step, where it holds the card by its lock.
#
# Needs root and loop devices, and for the last row /dev/fuse and libfuse3; skips (exit 0) with
# the reason where the machine lacks one of them, never for a timing.
# Usage: tests/e2e/flash_refused_cards.sh [path/to/varnok-flasher-cli [path/to/varnok_fault_fs]]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CLI="${1:-${VARNOK_CLI:-$ROOT/build/gcc/app/varnok-flasher-cli}}"
FAULT_FS="${2:-$(dirname "$CLI")/../tests/fault/varnok_fault_fs}"

. "$ROOT/tests/e2e/e2e_common.sh"

require_loop_devices_and losetup sfdisk mkfs.vfat mkfs.ext4 mcopy sha256sum cmp python3 findmnt e2fsck

WORK="$(mktemp -d)"
LOOPS=()
HOLDER=""
MOUNTED=""
CARD_FS=""
FIRST=""
cleanup() {
  [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null
  # A held flush lets go once its input ends; the first flash is stopped as Ctrl-C would.
  [ -n "${RELEASE:-}" ] && exec {RELEASE}>&-
  [ -n "$FIRST" ] && pkill -INT -P "$FIRST" 2>/dev/null && wait "$FIRST" 2>/dev/null
  for loop in "${LOOPS[@]}"; do
    losetup -d "$loop" 2>/dev/null
  done
  if [ -n "$CARD_FS" ]; then
    # A detached loop device lets go of the card's file once its last user closed it.
    for _ in $(seq 100); do
      umount "$WORK/fuse" 2>/dev/null && break
      sleep 0.1
    done
    kill "$CARD_FS" 2>/dev/null
    wait "$CARD_FS" 2>/dev/null
    umount "$WORK/fuse" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

export VARNOK_LIST_LOOP_DEVICES=1
export MTOOLS_SKIP_CHECK=1
unset VARNOK_FORCE_FLASH_FAIL VARNOK_FORCE_VERIFY_FAIL

build_card_image "$WORK/card-image" || {
  echo "FAIL: could not build the card image"
  exit 1
}
IMAGE="$(name_by_hash "$WORK/card-image" e2e)"

# The held card: old content with an ext4 file system where the image has its own, so that it can
# be mounted; and the free card.
new_cards() {
  for loop in "${LOOPS[@]}"; do
    losetup -d "$loop"
  done
  LOOPS=()
  head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/held.bin"
  dd if="$WORK/ext.img" of="$WORK/held.bin" bs=1M seek=$((EXT_OFFSET / MIB)) conv=notrunc \
    status=none
  truncate -s 0 "$WORK/free.bin"
  truncate -s "$IMAGE_SIZE" "$WORK/free.bin"
  LOOPS+=("$(losetup -f --show "$WORK/held.bin")") || return 1
  LOOPS+=("$(losetup -f --show "$WORK/free.bin")") || return 1
  HELD="$(basename "${LOOPS[0]}")"
  FREE="$(basename "${LOOPS[1]}")"
  HELD_DIGEST="$(sha256sum <"$WORK/held.bin")"
}

# Holds a device open with O_EXCL until killed, as a disk tool or a virtual machine would.
hold_exclusively() { # device
  python3 -c '
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL)
print("held", flush=True)
time.sleep(600)' "$1" >"$WORK/holder.out" 2>&1 &
  HOLDER=$!
  for _ in $(seq 100); do
    grep -q held "$WORK/holder.out" && return 0
    sleep 0.05
  done
  return 1
}

# Read-only and without journal replay: the mount itself writes nothing.
mount_ext() {
  mkdir -p "$WORK/mnt"
  mount -o "ro,noload,loop,offset=$EXT_OFFSET,sizelimit=$EXT_SIZE" -t ext4 "/dev/$HELD" \
    "$WORK/mnt" || return 1
  MOUNTED="$WORK/mnt"
}

mounts_of_held() {
  findmnt -rn -o TARGET "$WORK/mnt" 2>/dev/null
}

release() {
  [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null && wait "$HOLDER" 2>/dev/null
  HOLDER=""
  [ -n "$MOUNTED" ] && umount "$MOUNTED"
  MOUNTED=""
}

# Flashes the held card and the free one in one run; the held one must be refused with `why`,
# untouched and still mounted as before, and the free one must hold the image.
check_row() { # name why
  local name="$1" why="$2" mounts_before
  mounts_before="$(mounts_of_held)"
  "$CLI" flash --image "$IMAGE" --target "$HELD" --target "$FREE" --yes </dev/null \
    >"$WORK/row.out" 2>"$WORK/row.err"
  local status=$?
  if [ "$status" -ne 0 ] && grep -q "^$HELD: .*$why" "$WORK/row.out"; then
    pass "$name: refused, naming why"
  else
    fail "$name: exit $status, $(cat "$WORK/row.out") $(tail -n 3 "$WORK/row.err")"
  fi
  if [ "$(sha256sum <"$WORK/held.bin")" = "$HELD_DIGEST" ] &&
    [ "$(mounts_of_held)" = "$mounts_before" ]; then
    pass "$name: the refused card keeps every byte and its mounts"
  else
    fail "$name: the refused card was changed (mounts now: '$(mounts_of_held)')"
  fi
  if grep -q "^$FREE: OK" "$WORK/row.out" && cmp -s "$IMAGE" "/dev/$FREE"; then
    pass "$name: the other card holds the image"
  else
    fail "$name: the other card: $(grep "^$FREE" "$WORK/row.out")"
  fi
}

# --- Another program holds the card exclusively ------------------------------------------------
new_cards
if hold_exclusively "/dev/$HELD"; then
  check_row "an O_EXCL holder" "holds /dev/$HELD exclusively"
else
  fail "could not hold /dev/$HELD: $(cat "$WORK/holder.out")"
fi
release

# --- A loop mount of the card, and a program that holds the card --------------------------------
new_cards
if mount_ext && hold_exclusively "/dev/$HELD"; then
  check_row "a loop mount and an O_EXCL holder" "holds /dev/$HELD exclusively"
  dd if="$WORK/held.bin" of="$WORK/held-ext.img" bs=1M skip=$((EXT_OFFSET / MIB)) \
    count=$((EXT_SIZE / MIB)) status=none
  if e2fsck -fn "$WORK/held-ext.img" >/dev/null 2>&1; then
    pass "a loop mount and an O_EXCL holder: the file system checks clean"
  else
    fail "a loop mount and an O_EXCL holder: the file system does not check clean"
  fi
else
  skip "this machine cannot loop-mount an ext4 file system"
fi
release

# --- A mount in use ----------------------------------------------------------------------------
new_cards
if mount_ext; then
  (cd "$WORK/mnt" && exec sleep 600) &
  HOLDER=$!
  sleep 0.2
  check_row "a busy mount" "is busy"
else
  skip "this machine cannot loop-mount an ext4 file system"
fi
release

# --- Two processes flashing one card -------------------------------------------------------------
# The first flash's card is our FUSE card, which holds the first flush that follows a write into
# the first 4 KiB of the image's FAT: the first flash is then writing wifi.txt, with the image
# written and verified, and holds the card by its lock (and by its exclusive open where mtools
# rather than a mount writes the file). A flush comes only once every write before it completed,
# so while it is held the card has all of the first flash's writes and takes no more from it:
# whatever changes the card now is the second flash's doing.
two_processes_row() {
  if [ ! -e /dev/fuse ]; then
    skip "two processes: no /dev/fuse on this machine for the card that holds the first flash"
    return
  fi
  if [ ! -x "$FAULT_FS" ]; then
    if pkg-config --exists fuse3 2>/dev/null; then
      fail "two processes: $FAULT_FS is not built"
    else
      skip "two processes: libfuse3 is not installed, for the card that holds the first flash"
    fi
    return
  fi
  local reserved fat_start card event status digest
  reserved="$(od -An -tu2 -j $((FAT_OFFSET + 14)) -N2 "$IMAGE" | tr -d ' ')"
  fat_start=$((FAT_OFFSET + reserved * 512))
  mkfifo "$WORK/events" "$WORK/release"
  # Read-write, so that neither end waits for the other to open; the card's input ends (and its
  # hold lets go) when this script does.
  exec {EVENTS}<>"$WORK/events" {RELEASE}<>"$WORK/release"
  mkdir -p "$WORK/fuse"
  "$FAULT_FS" --size "$IMAGE_SIZE" --hold-flush-after-write "$fat_start:$((fat_start + 4096))" \
    "$WORK/fuse" <"$WORK/release" >"$WORK/events" 2>"$WORK/fault_fs.err" {EVENTS}>&- {RELEASE}>&- &
  CARD_FS=$!
  if ! next_event mounted 60; then
    fail "two processes: the FUSE card did not mount ($event) $(cat "$WORK/fault_fs.err")"
    return
  fi
  card="$(losetup -f --show --direct-io=on "$WORK/fuse/card")" || {
    fail "two processes: cannot attach a loop device over the FUSE card"
    return
  }
  LOOPS+=("$card")
  card="$(basename "$card")"

  printf 'secret password' >"$WORK/password"
  {
    "$CLI" --events flash --image "$IMAGE" --target "$card" --ssid "Home Net" \
      --password-file "$WORK/password" --yes </dev/null >"$WORK/first.out" 2>"$WORK/first.err" \
      {EVENTS}>&- {RELEASE}>&-
    echo "ended $?" >&"$EVENTS"
  } &
  FIRST=$!
  if ! next_event held 600; then
    fail "two processes: the first flash was not held at its flush after writing the FAT" \
      "($event): $(cat "$WORK/first.out") $(grep -v '^{' "$WORK/first.err" | tail -n 3)"
    release_first
    return
  fi
  digest="$(sha256sum <"$WORK/fuse/stored")"
  timeout 120 "$CLI" flash --image "$IMAGE" --target "$card" --yes </dev/null \
    >"$WORK/second.out" 2>"$WORK/second.err"
  status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] &&
    grep -q "another flash of this card is running" "$WORK/second.out" "$WORK/second.err"; then
    pass "a second flash of a card being flashed is refused"
  else
    fail "second flash: exit $status, $(cat "$WORK/second.out") $(tail -n 3 "$WORK/second.err")"
  fi
  if [ "$(sha256sum <"$WORK/fuse/stored")" = "$digest" ]; then
    pass "the refused second flash changed no byte"
  else
    fail "the refused second flash wrote the card"
  fi
  release_first
  if [ "$event" = "ended 0" ] && same_range "$IMAGE" "/dev/$card" 0 "$FAT_OFFSET" &&
    same_range "$IMAGE" "/dev/$card" "$EXT_OFFSET" $((IMAGE_SIZE - EXT_OFFSET)) &&
    [ "$(fat_file "/dev/$card" wifi.txt)" = "$(printf 'Home Net\nsecret password\n\n')" ]; then
    pass "the first flash finishes with the image and wifi.txt on the card"
  else
    fail "the first flash: $event, $(cat "$WORK/first.out")"
  fi
}

# The next line the card or the first flash sends; false unless it starts with `expected`.
next_event() { # expected seconds
  event=""
  read -r -t "$2" -u "$EVENTS" event || event="nothing within $2 s"
  [[ "$event" == "$1"* ]]
}

# Lets the held flush go on and waits for the first flash's end, which lands in `event`.
release_first() {
  echo go >&"$RELEASE"
  [ -n "$FIRST" ] || return 0
  [[ "$event" == ended* ]] || next_event ended 600
  wait "$FIRST"
  FIRST=""
}

two_processes_row

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
