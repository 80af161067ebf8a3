#!/usr/bin/env bash
# End to end against the real thing: the installed package, a system bus, polkitd and pkexec.
# A polkit rule answers yes for one ordinary test user and no for another, standing in for the
# password dialog. As the first user, the CLI and `invoke start_flash` write a loop device through
# the card writer (bytes exact); a cancel and a killed caller in the middle of the write leave the
# card without its header and no writer behind; the second user is refused and the card is left
# untouched. Last, the window runs as the first user and flashes through the writer while it
# stays that user's own process (tests/e2e/polkit_window.py).
#
# Needs root, loop devices, pkexec, polkitd and dbus-daemon; skips (exit 0) otherwise. Installs
# the package and removes it again; a package installed here before is put back afterwards.
# usage: tests/e2e/flash_through_polkit.sh build/package/varnok-flasher_VERSION_ARCH.deb [BUILD_DIR]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
DEB="$(realpath "$1")"
BUILD="${2:-$ROOT/build/gcc}"
CLI=/usr/bin/varnok-flasher-cli
WRITER_NAME=varnok-flasher-writer
YES_USER=varnok-polkit-yes
NO_USER=varnok-polkit-no
RULE=/etc/polkit-1/rules.d/10-varnok-flasher-test.rules

. "$ROOT/tests/e2e/e2e_common.sh"
CANCEL_IMAGE_SIZE=$((256 * MIB))

[ "$(id -u)" -eq 0 ] || skip_all "needs root"
[ -e /dev/loop-control ] || skip_all "no loop devices on this machine"
POLKITD=/usr/lib/polkit-1/polkitd
for tool in pkexec dbus-daemon losetup sfdisk mkfs.vfat mkfs.ext4 mcopy runuser useradd; do
  command -v "$tool" >/dev/null 2>&1 || skip_all "needs $tool"
done
[ -x "$POLKITD" ] || skip_all "needs polkitd"
WORK="$(mktemp -d /tmp/varnok-polkit.XXXXXX)"
chmod 755 "$WORK"
LOOP=""
STARTED_BUS=""
STARTED_POLKITD=""
SAVED_PACKAGE=""
INSTALLED=""
cleanup() {
  [ -n "$LOOP" ] && losetup -d "$LOOP" 2>/dev/null
  rm -f "$RULE"
  [ -n "$INSTALLED" ] && dpkg --purge varnok-flasher >/dev/null 2>&1
  if [ -n "$SAVED_PACKAGE" ]; then
    dpkg -i "$SAVED_PACKAGE" >/dev/null ||
      echo "FAIL: could not put back the varnok-flasher installed before; it is in $SAVED_PACKAGE"
    [ "$(dpkg-query -W -f='${Status}' varnok-flasher 2>/dev/null)" = "install ok installed" ] &&
      rm -f "$SAVED_PACKAGE"
  fi
  [ -n "$STARTED_POLKITD" ] && kill "$STARTED_POLKITD" 2>/dev/null
  [ -n "$STARTED_BUS" ] && kill "$STARTED_BUS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# A Varnok Flasher installed here before (the README's install step) is put back afterwards as it
# was: packed again from its files as they are now and dpkg's record of them. Kept outside WORK,
# so that a failed restore leaves it to install by hand.
save_installed_package() {
  dpkg-query -W -f='${Status}' varnok-flasher 2>/dev/null | grep -q "ok installed" || return 0
  local saved="$WORK/saved"
  mkdir -p "$saved/DEBIAN"
  dpkg-query -W -f='Package: ${Package}\nVersion: ${Version}\nArchitecture: ${Architecture}
Maintainer: ${Maintainer}\nInstalled-Size: ${Installed-Size}\nDepends: ${Depends}
Section: ${Section}\nPriority: ${Priority}\nDescription: ${Description}\n' varnok-flasher \
    >"$saved/DEBIAN/control" || return 1
  local path
  while IFS= read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
      (cd / && cp -a --parents "${path#/}" "$saved") || return 1
    fi
  done < <(dpkg-query -L varnok-flasher)
  local version
  version="$(dpkg-query -W -f='${Version}' varnok-flasher)"
  dpkg-deb --root-owner-group --build "$saved" "/tmp/varnok-flasher-saved_$version.deb" \
    >/dev/null || return 1
  SAVED_PACKAGE="/tmp/varnok-flasher-saved_$version.deb"
  echo "varnok-flasher $version is installed here: it is put back afterwards"
}
save_installed_package || {
  echo "FAIL: varnok-flasher is installed here and could not be saved to be put back afterwards"
  exit 1
}

# --- the system bus, polkitd and the rule ------------------------------------------------------
for user in "$YES_USER" "$NO_USER"; do
  id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user" || exit 1
done
cat >"$RULE" <<RULES
// Test only: stands in for the password dialog of the card writer's action.
polkit.addRule(function (action, subject) {
  if (action.id != "com.morvane.varnokflasher.write-cards") return polkit.Result.NOT_HANDLED;
  if (subject.user == "$YES_USER") return polkit.Result.YES;
  if (subject.user == "$NO_USER") return polkit.Result.NO;
  return polkit.Result.NOT_HANDLED;
});
RULES
if ! dbus-send --system --dest=org.freedesktop.DBus --print-reply / org.freedesktop.DBus.GetId \
  >/dev/null 2>&1; then
  mkdir -p /run/dbus
  rm -f /run/dbus/system_bus_socket /run/dbus/pid
  STARTED_BUS="$(dbus-daemon --system --fork --print-pid)" || exit 1
fi
if ! pgrep -x polkitd >/dev/null; then
  "$POLKITD" --no-debug >"$WORK/polkitd.log" 2>&1 &
  STARTED_POLKITD=$!
fi

INSTALLED=1
dpkg -i "$DEB" >/dev/null || {
  echo "FAIL: the package does not install"
  exit 1
}
# polkitd reads new actions and rules as they appear; wait until it answers for ours (the bound
# only guards against a polkitd that never does).
for _ in $(seq 300); do
  pkaction --action-id com.morvane.varnokflasher.write-cards >/dev/null 2>&1 && break
  sleep 0.2
done

# --- the cards and images ------------------------------------------------------------------------
# The card is a file of the test user's own: the writer writes a loop device only for the owner of
# the file behind it.
attach_card() { # size [owner]
  [ -n "$LOOP" ] && losetup -d "$LOOP"
  rm -f "$WORK/card.bin"
  head -c "$1" /dev/zero | tr '\0' '\125' >"$WORK/card.bin" # 0x55: what "untouched" looks like
  chown "${2:-$YES_USER}" "$WORK/card.bin"
  LOOP="$(losetup -f --show "$WORK/card.bin")" || return 1
  TARGET="$(basename "$LOOP")"
}
build_card_image "$WORK/image.raw" || exit 1
IMAGE="$(name_by_hash "$WORK/image.raw" polkit)"
head -c "$CANCEL_IMAGE_SIZE" /dev/urandom >"$WORK/big.raw"
BIG_IMAGE="$(name_by_hash "$WORK/big.raw" polkit-big)"
chmod 644 "$IMAGE" "$BIG_IMAGE"

as_user() { # user command...
  local user=$1
  shift
  runuser -u "$user" -- env HOME="/home/$user" VARNOK_LIST_LOOP_DEVICES=1 "$@"
}
writer_running() {
  pgrep -f "/usr/libexec/varnok-flasher/$WRITER_NAME" >/dev/null
}
card_has_image() { # image
  same_range "$1" "$LOOP" 0 "$(stat -c %s "$1")"
}

# --- the CLI and invoke start_flash, as a user the rule lets through ------------------------------
attach_card $((IMAGE_SIZE + 8 * MIB))
if as_user "$YES_USER" "$CLI" flash --image "$IMAGE" --target "$TARGET" --yes </dev/null \
  >"$WORK/cli.out" 2>&1 && card_has_image "$IMAGE"; then
  pass "a user's CLI writes the card through polkit, bytes exact"
else
  fail "CLI as $YES_USER: $(tail -n 3 "$WORK/cli.out")"
fi

attach_card $((IMAGE_SIZE + 8 * MIB))
request="{\"request\": {\"imagePath\": \"$IMAGE\", \"targetDevice\": \"$TARGET\", \"ssid\": \"\", \"password\": \"\"}}"
if as_user "$YES_USER" "$CLI" invoke start_flash "$request" --events >"$WORK/invoke.out" \
  2>"$WORK/invoke.events" && grep -q '"hotspotMode":true' "$WORK/invoke.out" &&
  grep -q '"phase":"verify"' "$WORK/invoke.events" && card_has_image "$IMAGE"; then
  pass "a user's invoke start_flash writes the card through polkit, with its events"
else
  fail "invoke as $YES_USER: $(tail -n 3 "$WORK/invoke.out" "$WORK/invoke.events")"
fi

# --- a cancel and a killed caller in the middle of the write --------------------------------------
# Starts a flash of the big image as the user and, once it writes, does `action` to the caller.
interrupt_write() { # name signal
  attach_card "$CANCEL_IMAGE_SIZE"
  rm -f "$WORK/events"
  mkfifo "$WORK/events"
  as_user "$YES_USER" "$CLI" --events flash --image "$BIG_IMAGE" --target "$TARGET" --yes \
    </dev/null >"$WORK/$1.out" 2>"$WORK/events" &
  local runner=$!
  local interrupted=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$WORK/$1.log"
    if [ "$interrupted" -eq 0 ] && [[ "$line" =~ \"phase\":\"flash\" ]] &&
      [[ "$line" =~ \"bytesWritten\":[1-9] ]]; then
      # The CLI itself, not runuser: the signal is what a Ctrl-C or a crash would do to it.
      pkill "-$2" -u "$YES_USER" -f "^$CLI --events flash"
      interrupted=1
    fi
  done <"$WORK/events"
  wait "$runner"
  STATUS=$?
  INTERRUPTED=$interrupted
  # The writer ends at its next cancel point; the bound only guards against one that never does.
  for _ in $(seq 1200); do
    writer_running || break
    sleep 0.1
  done
}
header_absent() {
  all_zero "$LOOP" 0 "$HEADER_BYTES"
}

interrupt_write cancel INT
if [ "$INTERRUPTED" -eq 1 ] && [ "$STATUS" -eq 3 ] && grep -qF "Flashing canceled by user." \
  "$WORK/cancel.log" && header_absent && ! writer_running; then
  pass "a cancel in the middle of the write: canceled, no header on the card, no writer left"
else
  fail "cancel: interrupted=$INTERRUPTED exit=$STATUS writer=$(writer_running && echo left || echo gone), $(tail -n 2 "$WORK/cancel.log")"
fi

interrupt_write killed KILL
if [ "$INTERRUPTED" -eq 1 ] && header_absent && ! writer_running; then
  pass "a caller killed in the middle of the write: the writer cancels, no header on the card"
else
  fail "killed caller: interrupted=$INTERRUPTED writer=$(writer_running && echo left || echo gone), header $(header_absent && echo absent || echo present)"
fi

# --- a loop device over a root-owned file, which the user cannot read --------------------------------
# The writer decides itself what it writes for a user: not root's file behind a loop device, even
# with the authorization granted.
mkdir -m 700 "$WORK/root-only"
head -c $((IMAGE_SIZE + 8 * MIB)) /dev/zero | tr '\0' '\125' >"$WORK/root-only/secret.bin"
chmod 600 "$WORK/root-only/secret.bin"
ROOT_LOOP="$(losetup -f --show "$WORK/root-only/secret.bin")"
before="$(sha256sum <"$WORK/root-only/secret.bin")"
as_user "$YES_USER" "$CLI" flash --image "$IMAGE" --target "$(basename "$ROOT_LOOP")" --yes \
  </dev/null >"$WORK/root-loop.out" 2>&1
status=$?
losetup -d "$ROOT_LOOP"
if [ "$status" -eq 1 ] && grep -qF "writes to a file that is not yours" "$WORK/root-loop.out" &&
  [ "$(sha256sum <"$WORK/root-only/secret.bin")" = "$before" ]; then
  pass "a loop device over a root-owned file is refused for a user, and the file is untouched"
else
  fail "root's loop device: exit=$status, $(tail -n 2 "$WORK/root-loop.out")"
fi

# --- a user the rule refuses -----------------------------------------------------------------------
attach_card $((IMAGE_SIZE + 8 * MIB))
before="$(sha256sum <"$LOOP")"
as_user "$NO_USER" "$CLI" flash --image "$IMAGE" --target "$TARGET" --yes </dev/null \
  >"$WORK/no.out" 2>&1
status=$?
if [ "$status" -eq 1 ] && grep -qF "polkit does not allow this user to write cards" "$WORK/no.out" &&
  [ "$(sha256sum <"$LOOP")" = "$before" ]; then
  pass "a user polkit refuses gets a clear refusal and the card is untouched"
else
  fail "refused user: exit=$status, $(tail -n 2 "$WORK/no.out")"
fi

# --- the window, as the user -----------------------------------------------------------------------
if [ ! -x "$BUILD/tests/host/varnok-flasher-testhost" ] || ! command -v WebKitWebDriver >/dev/null ||
  ! command -v xvfb-run >/dev/null; then
  skip "the window: needs the test host of $BUILD, WebKitWebDriver and xvfb-run"
else
  attach_card $((IMAGE_SIZE + 8 * MIB))
  cp "$BUILD/tests/host/varnok-flasher-testhost" "$WORK/testhost"
  chmod 755 "$WORK/testhost"
  if as_user "$YES_USER" xvfb-run -a -s "-screen 0 1024x768x24" python3 \
    "$ROOT/tests/e2e/polkit_window.py" "$WORK/testhost" "$IMAGE" "$TARGET" \
    >"$WORK/window.out" 2>&1 && card_has_image "$IMAGE"; then
    pass "the window flashes through the writer and stays the user's own process"
  else
    fail "the window: $(tail -n 5 "$WORK/window.out")"
  fi
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
