#!/usr/bin/env bash
# End to end: the card in the reader is swapped while the erase prompt is open. The CLI lists a
# loop device and asks; the test then detaches it and attaches another file of the same size
# under the same /dev/loopN (a new medium in the same reader) and answers "y". The flash must be
# refused as "changed" and the new file must keep every byte. Then the same through the page's
# command with the identity of the old medium, and a busy card (a loop device over it).
#
# Needs root and loop devices; skips (exit 0) with the reason otherwise.
# Usage: tests/e2e/flash_swapped_card.sh [path/to/varnok-flasher-cli]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CLI="${1:-${VARNOK_CLI:-$ROOT/build/gcc/app/varnok-flasher-cli}}"

. "$ROOT/tests/e2e/e2e_common.sh"

require_loop_devices_and losetup sfdisk mkfs.vfat mkfs.ext4 mcopy sha256sum mkfifo python3

WORK="$(mktemp -d)"
LOOP=""
OVER=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$OVER" ] && losetup -d "$OVER" 2>/dev/null
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

export VARNOK_LIST_LOOP_DEVICES=1
export MTOOLS_SKIP_CHECK=1
unset VARNOK_FORCE_FLASH_FAIL VARNOK_FORCE_VERIFY_FAIL

CHANGED_TAIL="changed since it was listed; select it again."

build_card_image "$WORK/card-image" || {
  echo "FAIL: could not build the card image"
  exit 1
}
IMAGE="$(name_by_hash "$WORK/card-image" e2e)"

# Two cards of one size: the one the user is asked about, and the one put in its place.
head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/asked.bin"
head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/other.bin"
OTHER_DIGEST="$(sha256sum <"$WORK/other.bin")"

attach() { # file
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  LOOP="$(losetup -f --show "$1")" || return 1
  TARGET="$(basename "$LOOP")"
}

# Puts another file under the same loop device, as another card in the same reader.
swap_card() {
  losetup -d "$LOOP" && losetup "$LOOP" "$WORK/other.bin"
}

# --- Swapped while the erase prompt is open ---------------------------------------------------
attach "$WORK/asked.bin"
mkfifo "$WORK/answer"
"$CLI" flash --image "$IMAGE" --target "$TARGET" <"$WORK/answer" >"$WORK/prompt.log" 2>&1 &
cli=$!
exec 3>"$WORK/answer"
# At its question the CLI waits for the answer on the FIFO and cannot move on; the wait ends there
# or with the CLI, and its bound only guards against a hang.
for _ in $(seq 3000); do
  grep -q "Continue?" "$WORK/prompt.log" && break
  kill -0 "$cli" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "Continue?" "$WORK/prompt.log"; then
  fail "the CLI asked before the swap"
  kill "$cli" 2>/dev/null
elif ! swap_card; then
  skip "another program took $LOOP while it was detached"
  LOOP=""
  kill "$cli" 2>/dev/null
else
  echo y >&3
  exec 3>&-
  wait "$cli"
  code=$?
  if [ "$code" -ne 0 ] && grep -q "The SD card $TARGET $CHANGED_TAIL" "$WORK/prompt.log"; then
    pass "a card swapped while the prompt was open is refused as changed"
  else
    fail "swapped card not refused (exit $code): $(cat "$WORK/prompt.log")"
  fi
  if [ "$(sha256sum <"$WORK/other.bin")" = "$OTHER_DIGEST" ]; then
    pass "the card put in its place keeps every byte"
  else
    fail "the card put in its place was changed"
  fi
fi
exec 3>&- 2>/dev/null

# --- The page's command with the identity of a medium that is gone ---------------------------
attach "$WORK/asked.bin"
identity="$("$CLI" targets --json | python3 -c '
import json, sys
print(next(t["identity"] for t in json.load(sys.stdin) if t["device"] == sys.argv[1]))' "$TARGET")"
case "$identity" in
diskseq:*) pass "the listing names the medium by its sequence number ($identity)" ;;
*) fail "no identity listed for $TARGET: '$identity'" ;;
esac
if swap_card; then
  request="$(python3 -c '
import json, sys
print(json.dumps({"request": {"imagePath": sys.argv[1], "targetDevice": sys.argv[2], "ssid": "",
                              "password": "", "bssid": None, "targetIdentity": sys.argv[3]}}))' \
    "$IMAGE" "$TARGET" "$identity")"
  if "$CLI" invoke start_flash "$request" >"$WORK/invoke.log" 2>&1; then
    fail "start_flash wrote a card with another identity"
  elif grep -q "The SD card $TARGET $CHANGED_TAIL" "$WORK/invoke.log"; then
    pass "start_flash refuses the old identity"
  else
    fail "start_flash failed otherwise: $(cat "$WORK/invoke.log")"
  fi
  if [ "$(sha256sum <"$WORK/other.bin")" = "$OTHER_DIGEST" ]; then
    pass "the new medium keeps every byte after the refused command"
  else
    fail "the new medium was changed by the refused command"
  fi
else
  skip "another program took $LOOP while it was detached"
  LOOP=""
fi

# --- A busy card: a loop device over it --------------------------------------------------------
attach "$WORK/other.bin"
OVER="$(losetup -f --show "$LOOP")"
if "$CLI" flash --image "$IMAGE" --target "$TARGET" --yes >"$WORK/busy.log" 2>&1 </dev/null; then
  fail "a card read by another loop device was flashed"
elif grep -q "The SD card $TARGET is in use: the loop device $OVER reads $LOOP" "$WORK/busy.log" &&
  [ "$(sha256sum <"$WORK/other.bin")" = "$OTHER_DIGEST" ]; then
  pass "a card read by another loop device is refused before any change, naming it"
else
  fail "busy card: $(cat "$WORK/busy.log")"
fi
losetup -d "$OVER"
OVER=""

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
