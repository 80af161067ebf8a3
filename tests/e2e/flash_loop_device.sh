#!/usr/bin/env bash
# End to end: builds a real card image (MBR, FAT32 boot partition made by mkfs.vfat, ext4 root),
# names it by its hash, attaches a loop device and flashes it with varnok-flasher-cli in Wi-Fi
# mode and in hotspot mode, then checks the card byte for byte. Also checks what a cancel in the
# middle of the write and a forced verification failure leave on the card.
#
# A card whose file system is mounted with a file held open is refused before anything of it
# changes; once the file is closed, the same flash unmounts it and goes ahead.
#
# Needs root and loop devices; skips (exit 0) with the reason otherwise.
# Usage: tests/e2e/flash_loop_device.sh [path/to/varnok-flasher-cli]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CLI="${1:-${VARNOK_CLI:-$ROOT/build/gcc/app/varnok-flasher-cli}}"

. "$ROOT/tests/e2e/e2e_common.sh"
CANCEL_IMAGE_SIZE=$((512 * MIB))

SSID="Home Net"
PASSWORD="correct horse"
BSSID="aa:bb:cc:dd:ee:ff"

require_loop_devices_and losetup sfdisk mkfs.vfat fsck.vfat mkfs.ext4 mcopy mdir sha256sum cmp dd \
  blkid mountpoint

WORK="$(mktemp -d)"
LOOP=""
HOLDER=""
cleanup() {
  if [ -n "$HOLDER" ]; then
    kill "$HOLDER" 2>/dev/null
  fi
  if mountpoint -q "$WORK/busy-mount" 2>/dev/null; then
    umount "$WORK/busy-mount"
  fi
  if [ -n "$LOOP" ]; then
    losetup -d "$LOOP" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

export VARNOK_LIST_LOOP_DEVICES=1
export MTOOLS_SKIP_CHECK=1
unset VARNOK_FORCE_FLASH_FAIL VARNOK_FORCE_VERIFY_FAIL

# A fresh, zero-filled card of the given size on a loop device without partition scanning.
attach_card() { # size
  if [ -n "$LOOP" ]; then
    losetup -d "$LOOP"
  fi
  rm -f "$WORK/card.bin"
  truncate -s "$1" "$WORK/card.bin"
  LOOP="$(losetup -f --show "$WORK/card.bin")" || return 1
  TARGET="$(basename "$LOOP")"
}

flash() { # extra arguments...
  "$CLI" flash --image "$IMAGE" --target "$TARGET" --yes "$@" </dev/null
}


nothing_left_over() {
  [ -z "$(losetup -n -O NAME -j "$LOOP")" ] && ! grep -q ' /run/varnok-flasher/' /proc/self/mountinfo
}


build_card_image "$WORK/card-image" || {
  echo "FAIL: could not build the card image"
  exit 1
}
IMAGE="$(name_by_hash "$WORK/card-image" e2e)"
echo "image: $IMAGE"

# --- Wi-Fi mode -----------------------------------------------------------------------------
# Where the kernel has no vfat driver, the flasher writes wifi.txt through mtools instead.
attach_card "$IMAGE_SIZE"
printf '%s' "$PASSWORD" >"$WORK/password"
if flash --ssid "$SSID" --password-file "$WORK/password" --bssid "$BSSID" >"$WORK/wifi.log" 2>&1
then
  pass "Wi-Fi mode flash exits 0"
else
  fail "Wi-Fi mode flash: $(tail -n 3 "$WORK/wifi.log")"
fi
# Read back from the card once it was unmounted: the line names the file there, not a folder
# that was a mount point for a moment.
if grep -qE "Wi-Fi settings written to wifi.txt on $LOOP(p1| partition 1)\$" "$WORK/wifi.log" &&
  ! grep -q "/run/varnok-flasher" "$WORK/wifi.log"; then
  pass "Wi-Fi mode: the result names wifi.txt on the card"
else
  fail "Wi-Fi mode: the result line is $(grep -i 'wi-fi settings' "$WORK/wifi.log")"
fi
if same_range "$IMAGE" "$LOOP" 0 "$FAT_OFFSET" &&
  same_range "$IMAGE" "$LOOP" "$EXT_OFFSET" $((IMAGE_SIZE - EXT_OFFSET)); then
  pass "Wi-Fi mode: every byte outside the FAT partition equals the image"
else
  fail "Wi-Fi mode: the card differs from the image outside the FAT partition"
fi
printf '%s\n%s\n%s\n' "$SSID" "$PASSWORD" "$BSSID" >"$WORK/expected-wifi.txt"
if fat_file "$LOOP" wifi.txt >/dev/null && cmp -s "$WORK/out.wifi.txt" "$WORK/expected-wifi.txt"
then
  pass "Wi-Fi mode: wifi.txt holds exactly the three lines"
else
  fail "Wi-Fi mode: wifi.txt is $(od -c "$WORK/out.wifi.txt" 2>/dev/null | head -n 3)"
fi
if fat_file "$LOOP" config.txt >/dev/null && cmp -s "$WORK/out.config.txt" "$WORK/config.txt" &&
  fat_file "$LOOP" firmware.bin >/dev/null && cmp -s "$WORK/out.firmware.bin" "$WORK/firmware.bin"
then
  pass "Wi-Fi mode: the other files of the FAT partition are unchanged"
else
  fail "Wi-Fi mode: other files of the FAT partition changed"
fi
dd if="$LOOP" of="$WORK/flashed-fat.img" bs=1M skip=$((FAT_OFFSET / MIB)) \
  count=$((FAT_SIZE / MIB)) status=none
if fsck.vfat -n "$WORK/flashed-fat.img" >"$WORK/fsck.log" 2>&1; then
  pass "Wi-Fi mode: the FAT file system is consistent after writing wifi.txt"
else
  fail "Wi-Fi mode: fsck.vfat finds faults: $(tail -n 3 "$WORK/fsck.log")"
fi
if nothing_left_over; then
  pass "Wi-Fi mode: nothing of the card stays mounted or attached"
else
  fail "Wi-Fi mode: a mount or loop device over the card was left behind"
fi

# --- hotspot mode ---------------------------------------------------------------------------
attach_card "$IMAGE_SIZE"
if flash >"$WORK/hotspot.log" 2>&1; then
  pass "hotspot mode flash exits 0"
else
  fail "hotspot mode flash: $(tail -n 3 "$WORK/hotspot.log")"
fi
if cmp -s "$IMAGE" "$LOOP"; then
  pass "hotspot mode: the card equals the image byte for byte, its own wifi.txt included"
else
  fail "hotspot mode: the card differs from the image ($(cmp "$IMAGE" "$LOOP" 2>&1 | head -n 1))"
fi
if grep -q "Hotspot mode" "$WORK/hotspot.log"; then
  pass "hotspot mode: the CLI reports hotspot mode"
else
  fail "hotspot mode: no hotspot message in: $(tail -n 2 "$WORK/hotspot.log")"
fi
if nothing_left_over; then
  pass "hotspot mode: nothing of the card stays mounted or attached"
else
  fail "hotspot mode: a mount or loop device over the card was left behind"
fi

# --- a card in use ---------------------------------------------------------------------------
attach_card "$IMAGE_SIZE"
mkdir -p "$WORK/busy-mount"
if ! mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$LOOP" >/dev/null 2>&1 ||
  ! mount -t ext4 "$LOOP" "$WORK/busy-mount" 2>/dev/null; then
  skip "card in use: no ext4 file system can be made and mounted here"
else
  printf 'open in a program\n' >"$WORK/busy-mount/held.txt"
  sleep 600 <"$WORK/busy-mount/held.txt" &
  HOLDER=$!
  sync
  before="$(sha256sum <"$WORK/card.bin")"
  flash >"$WORK/busy.log" 2>&1
  status=$?
  sync
  if [ "$status" -eq 1 ] &&
    grep -qF "I/O error: $LOOP is in use: $WORK/busy-mount is busy" "$WORK/busy.log" &&
    grep -qF "close what uses it and try again" "$WORK/busy.log"; then
    pass "card in use: the flash fails naming the disk and its busy mount"
  else
    fail "card in use: exit $status, $(tail -n 2 "$WORK/busy.log")"
  fi
  if mountpoint -q "$WORK/busy-mount" && [ -f "$WORK/busy-mount/held.txt" ]; then
    pass "card in use: the mount is still there"
  else
    fail "card in use: the mount was taken away"
  fi
  if [ "$(sha256sum <"$WORK/card.bin")" = "$before" ]; then
    pass "card in use: not one byte of the card changed"
  else
    fail "card in use: the card was written"
  fi
  kill "$HOLDER"
  wait "$HOLDER" 2>/dev/null
  HOLDER=""
  if flash >"$WORK/released.log" 2>&1 && ! mountpoint -q "$WORK/busy-mount" &&
    cmp -s "$IMAGE" "$LOOP"; then
    pass "card released: the flash unmounts it and writes the image"
  else
    fail "card released: $(grep -v "^\[" "$WORK/released.log" | tail -n 3)"
  fi
fi

# --- forced verification failure -------------------------------------------------------------
attach_card "$IMAGE_SIZE"
VARNOK_FORCE_VERIFY_FAIL=1 flash >"$WORK/verify.log" 2>&1
status=$?
if [ "$status" -eq 1 ] &&
  grep -qF "Verification failed: Forced verification failure for test." "$WORK/verify.log"; then
  pass "forced verification failure exits 1 with its message"
else
  fail "forced verification failure: exit $status, $(tail -n 2 "$WORK/verify.log")"
fi
if all_zero "$LOOP" 0 "$HEADER_BYTES" &&
  same_range "$IMAGE" "$LOOP" "$HEADER_BYTES" $((IMAGE_SIZE - HEADER_BYTES)); then
  pass "forced verification failure: image written after a zero header, header never written"
else
  fail "forced verification failure: the card is not 'written without its header'"
fi

# --- cancel in the middle of the write -------------------------------------------------------
head -c "$CANCEL_IMAGE_SIZE" /dev/urandom >"$WORK/big-image"
IMAGE="$(name_by_hash "$WORK/big-image" e2e-cancel)"
attach_card "$CANCEL_IMAGE_SIZE"
mkfifo "$WORK/events"
"$CLI" --events flash --image "$IMAGE" --target "$TARGET" --yes </dev/null \
  >"$WORK/cancel.out" 2>"$WORK/events" &
cli=$!
interrupted=0
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$WORK/cancel.log"
  if [ "$interrupted" -eq 0 ] && [[ "$line" =~ \"phase\":\ *\"flash\" ]] &&
    [[ "$line" =~ \"bytesWritten\":\ *[1-9] ]]; then
    kill -INT "$cli"
    interrupted=1
  fi
done <"$WORK/events"
wait "$cli"
status=$?
if [ "$interrupted" -eq 1 ] && [ "$status" -eq 3 ] &&
  grep -qF "Flashing canceled by user." "$WORK/cancel.log"; then
  pass "Ctrl-C during the write cancels the flash (exit 3)"
else
  fail "cancel: interrupted=$interrupted exit=$status, $(tail -n 2 "$WORK/cancel.log")"
fi
# Cleaned and partly written: no header, and the end of the card never reached by the image
# (only a few 4 KiB blocks of the capacity probe are there).
nonzero_bytes() { # file start count
  tail -c +$(($2 + 1)) "$1" | head -c "$3" | tr -d '\0' | wc -c
}
if [ "$interrupted" -eq 0 ]; then
  fail "cancel: the write never started, so the card state says nothing"
elif all_zero "$LOOP" 0 "$HEADER_BYTES" &&
  [ "$(nonzero_bytes "$LOOP" $((CANCEL_IMAGE_SIZE - 2 * HEADER_BYTES)) "$HEADER_BYTES")" -lt \
    $((64 * 1024)) ] &&
  [ -z "$(blkid -p "$LOOP" 2>/dev/null)" ]; then
  pass "cancel: the card is left cleaned and partly written, without its header"
else
  fail "cancel: unexpected card content after the cancel"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
