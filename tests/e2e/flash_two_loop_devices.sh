#!/usr/bin/env bash
# End to end with two cards: builds a card image (MBR, FAT32 boot partition, ext4 root), named by
# its hash, attaches two loop devices and writes both in one run of varnok-flasher-cli, in Wi-Fi
# mode and in hotspot mode; checks each card byte for byte and the per-card summary. Then a run
# where one card is too small: that card is reported, the other is written; the same run through
# the card writer (started directly, as pkexec starts it) sends each card's end as its own event
# line, the small card's before the other's and both before the answer. Naming one card twice is
# refused before anything is touched.
#
# Needs root and loop devices; skips (exit 0) with the reason otherwise.
# Usage: tests/e2e/flash_two_loop_devices.sh [path/to/varnok-flasher-cli]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CLI="${1:-${VARNOK_CLI:-$ROOT/build/gcc/app/varnok-flasher-cli}}"
WRITER="$(dirname "$CLI")/varnok-flasher-writer"

. "$ROOT/tests/e2e/e2e_common.sh"

SSID="Home Net"
PASSWORD="correct horse"

require_loop_devices_and losetup sfdisk mkfs.vfat mkfs.ext4 mcopy sha256sum cmp dd

WORK="$(mktemp -d)"
LOOPS=()
cleanup() {
  for loop in "${LOOPS[@]}"; do
    losetup -d "$loop" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

export VARNOK_LIST_LOOP_DEVICES=1
export MTOOLS_SKIP_CHECK=1
unset VARNOK_FORCE_FLASH_FAIL VARNOK_FORCE_VERIFY_FAIL


# Two fresh cards, zero-filled, of the given sizes; their names land in A and B.
attach_cards() { # size-a size-b
  for loop in "${LOOPS[@]}"; do
    losetup -d "$loop"
  done
  LOOPS=()
  local index=0
  for size in "$1" "$2"; do
    rm -f "$WORK/card$index.bin"
    truncate -s "$size" "$WORK/card$index.bin"
    LOOPS+=("$(losetup -f --show "$WORK/card$index.bin")") || return 1
    index=$((index + 1))
  done
  A="$(basename "${LOOPS[0]}")"
  B="$(basename "${LOOPS[1]}")"
}


build_card_image "$WORK/card-image" || {
  echo "FAIL: could not build the card image"
  exit 1
}
IMAGE="$(name_by_hash "$WORK/card-image" e2e)"

# --- Wi-Fi mode, two cards ------------------------------------------------------------------
attach_cards "$IMAGE_SIZE" "$IMAGE_SIZE"
printf '%s' "$PASSWORD" >"$WORK/password"
if "$CLI" flash --image "$IMAGE" --target "$A" --target "$B" --ssid "$SSID" \
  --password-file "$WORK/password" --yes </dev/null >"$WORK/wifi.out" 2>"$WORK/wifi.err"; then
  pass "two cards in Wi-Fi mode: exit 0"
else
  fail "two cards in Wi-Fi mode: $(tail -n 3 "$WORK/wifi.err") $(cat "$WORK/wifi.out")"
fi
printf '%s\n%s\n\n' "$SSID" "$PASSWORD" >"$WORK/expected-wifi.txt"
for loop in "${LOOPS[@]}"; do
  if same_range "$IMAGE" "$loop" 0 "$FAT_OFFSET" &&
    same_range "$IMAGE" "$loop" "$EXT_OFFSET" $((IMAGE_SIZE - EXT_OFFSET)) &&
    fat_file "$loop" wifi.txt >/dev/null && cmp -s "$WORK/out.wifi.txt" "$WORK/expected-wifi.txt"
  then
    pass "$(basename "$loop"): the image outside the FAT partition, and wifi.txt"
  else
    fail "$(basename "$loop"): the card differs from the image or has no wifi.txt"
  fi
done
# Each card's wifi.txt was read back from it: the line names the file on that card.
if grep -qxE "$A: OK, Wi-Fi settings written to wifi.txt on /dev/$A(p1| partition 1)" "$WORK/wifi.out" &&
  grep -qxE "$B: OK, Wi-Fi settings written to wifi.txt on /dev/$B(p1| partition 1)" "$WORK/wifi.out"; then
  pass "two cards in Wi-Fi mode: one summary line per card"
else
  fail "two cards in Wi-Fi mode: summary was $(cat "$WORK/wifi.out")"
fi

# --- hotspot mode, one card too small ---------------------------------------------------------
attach_cards "$IMAGE_SIZE" $((IMAGE_SIZE - MIB))
"$CLI" --json flash --image "$IMAGE" --target "$A" --target "$B" --yes </dev/null \
  >"$WORK/hotspot.out" 2>"$WORK/hotspot.err"
status=$?
if [ "$status" -eq 1 ] && cmp -s "$IMAGE" "${LOOPS[0]}"; then
  pass "a card too small fails (exit 1) while the other is written byte for byte"
else
  fail "one card too small: exit $status, $(tail -n 2 "$WORK/hotspot.err")"
fi
if grep -q "\"targetDevice\": \"$B\"" "$WORK/hotspot.out" &&
  grep -q "does not fit on the selected SD card" "$WORK/hotspot.out" &&
  grep -q '"hotspotMode": true' "$WORK/hotspot.out" &&
  cmp -s <(head -c $((IMAGE_SIZE - MIB)) /dev/zero) "${LOOPS[1]}"; then
  pass "the JSON summary names the small card's error, and that card was not touched"
else
  fail "summary: $(cat "$WORK/hotspot.out")"
fi

# --- the card writer: each card's end as it happens -------------------------------------------
# Its input stays open until it has answered: input that ends is the caller going away, a cancel.
if [ -x "$WRITER" ]; then
  attach_cards "$IMAGE_SIZE" $((IMAGE_SIZE - MIB))
  request="{\"command\": \"start_flash_cards\", \"args\": {\"request\": {\"imagePath\": \"$IMAGE\",
    \"targets\": [{\"device\": \"$A\"}, {\"device\": \"$B\"}], \"ssid\": \"\", \"password\": \"\"}}}"
  mkfifo "$WORK/writer.in"
  "$WRITER" <"$WORK/writer.in" >"$WORK/writer.out" 2>"$WORK/writer.err" &
  writer=$!
  exec 3>"$WORK/writer.in"
  printf '%s\n' "$(tr -d '\n' <<<"$request")" >&3
  wait "$writer"
  exec 3>&-
  grep -v '"event":"flash-progress"' "$WORK/writer.out" >"$WORK/writer.ends"
  # "device ok erased" of each card's end, in the order they came.
  ends="$(sed -n 's/^{"event":"flash-card-ended","payload":{"device":"\([^"]*\)","ok":\([a-z]*\),.*"erased":\([a-z]*\)}}$/\1 \2 \3/p' \
    "$WORK/writer.ends" | tr '\n' ' ')"
  if [ "$ends" = "$B false false $A true true " ] &&
    tail -n 1 "$WORK/writer.ends" | grep -q '^{"result":{"cards":' && cmp -s "$IMAGE" "${LOOPS[0]}"; then
    pass "the card writer sends each card's end before its answer, the small card's first"
  else
    fail "card writer ends: $(cat "$WORK/writer.ends" "$WORK/writer.err")"
  fi
else
  skip "the card writer $WRITER is not built"
fi

# --- the same card twice ------------------------------------------------------------------------
"$CLI" flash --image "$IMAGE" --target "$A" --target "$A" --yes </dev/null >/dev/null \
  2>"$WORK/twice.err"
status=$?
if [ "$status" -eq 2 ] && grep -q "named twice" "$WORK/twice.err"; then
  pass "naming one card twice is a usage error (exit 2)"
else
  fail "one card twice: exit $status, $(head -n 2 "$WORK/twice.err")"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
