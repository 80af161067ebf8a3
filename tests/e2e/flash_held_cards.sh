#!/usr/bin/env bash
# End to end: a card that another program uses without claiming it is refused, and refused means
# untouched. Each row has a helper take hold of the card and say so on a pipe (the flash starts
# only once it holds), then flashes the card and checks that it was refused, naming the program
# or the loop device, and that it keeps every byte and every mount:
# - a shell holding the card with `exec 3<>`;
# - a process that writes the card and goes on holding it;
# - a program that mapped the card into its memory and closed its descriptor;
# - a virtual machine's open file description lock on the card;
# - a backup tool reading a partition of the card;
# - a loop device set up through a device node outside /dev, its file system mounted;
# - another program's auto-clearing loop device over the card, which it holds exclusively;
# - a busy mount whose users show only after another mount of the card inside it is gone: that
#   one is mounted back;
# - a copy of the card's mount in a slave mount namespace that a process works in, or that has a
#   mount inside it.
#
# Needs root and loop devices; skips (exit 0) with the reason otherwise.
# Usage: tests/e2e/flash_held_cards.sh [path/to/varnok-flasher-cli]
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
CLI="${1:-${VARNOK_CLI:-$ROOT/build/gcc/app/varnok-flasher-cli}}"

. "$ROOT/tests/e2e/e2e_common.sh"

require_loop_devices_and losetup sfdisk mkfs.vfat mkfs.ext4 mcopy sha256sum python3 findmnt e2fsck \
  mknod

WORK="$(mktemp -d)"
CARD=""
EXTRA_LOOP=""
HOLDER=""
MOUNTED=""
release() {
  if [ -n "$HOLDER" ]; then
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
  fi
  HOLDER=""
  [ -n "$MOUNTED" ] && umount "$MOUNTED"
  MOUNTED=""
  [ -n "$EXTRA_LOOP" ] && losetup -d "$EXTRA_LOOP" 2>/dev/null
  EXTRA_LOOP=""
  [ -n "$CARD" ] && losetup -d "$CARD" 2>/dev/null
  CARD=""
}
trap 'release; rm -rf "$WORK"' EXIT

export VARNOK_LIST_LOOP_DEVICES=1
export MTOOLS_SKIP_CHECK=1
unset VARNOK_FORCE_FLASH_FAIL VARNOK_FORCE_VERIFY_FAIL

build_card_image "$WORK/card-image" || {
  echo "FAIL: could not build the card image"
  exit 1
}
IMAGE="$(name_by_hash "$WORK/card-image" e2e)"

# The held card: old content with the image's partition table and an ext4 file system where the
# image has its own, so that its partitions show and it can be mounted.
new_card() { # losetup options...
  head -c "$IMAGE_SIZE" /dev/urandom >"$WORK/held.bin"
  dd if="$IMAGE" of="$WORK/held.bin" bs=512 count=1 conv=notrunc status=none
  dd if="$WORK/ext.img" of="$WORK/held.bin" bs=1M seek=$((EXT_OFFSET / MIB)) conv=notrunc \
    status=none
  CARD="$(losetup -f --show "$@" "$WORK/held.bin")" || return 1
  HELD="$(basename "$CARD")"
}

# The helper programs. Each takes hold of a device in its own way, prints "held" (or why it could
# not) and then waits until it is killed.
cat >"$WORK/hold.py" <<'EOF'
import ctypes, fcntl, mmap, os, signal, struct, sys

how, device = sys.argv[1], sys.argv[2]
keep = []
if how == "write":
    fd = os.open(device, os.O_RDWR)
    os.pwrite(fd, b"\xa5" * 4096, 8 * 1024 * 1024)
    os.fsync(fd)
    keep.append(fd)
elif how == "map":
    # Through libc: Python's own mmap keeps a duplicate of the descriptor open.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    fd = os.open(device, os.O_RDWR)
    address = libc.mmap(None, 4096, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED, fd, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        sys.exit("mmap failed: %s" % os.strerror(ctypes.get_errno()))
    os.close(fd)
elif how == "ofd-lock":
    fd = os.open(device, os.O_RDWR)
    # struct flock: type, whence, start, len, pid
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
    keep.append(fd)
elif how == "read":
    keep.append(os.open(device, os.O_RDONLY))
elif how == "autoclear-loop":
    # A loop over the device that clears itself once its last user is gone, held with O_EXCL.
    with open("/dev/loop-control") as control:
        number = fcntl.ioctl(control, 0x4C82)  # LOOP_CTL_GET_FREE
    loop = "/dev/loop%d" % number
    backing = os.open(device, os.O_RDWR)
    setup = os.open(loop, os.O_RDWR)
    fcntl.ioctl(setup, 0x4C00, backing)  # LOOP_SET_FD
    info = bytearray(232)
    fcntl.ioctl(setup, 0x4C05, info)  # LOOP_GET_STATUS64
    flags = struct.unpack_from("I", info, 52)[0]
    struct.pack_into("I", info, 52, flags | 4)  # LO_FLAGS_AUTOCLEAR
    fcntl.ioctl(setup, 0x4C04, bytes(info))  # LOOP_SET_STATUS64
    keep.append(os.open(loop, os.O_RDONLY | os.O_EXCL))
    os.close(setup)
    os.close(backing)
    print("loop", loop, flush=True)
print("held", flush=True)
signal.pause()
EOF

# Starts a helper as a coprocess and waits until it says it holds the device: a read of its
# pipe, which ends at its first line or when it exits.
hold() { # how device
  coproc HOLD { exec python3 "$WORK/hold.py" "$1" "$2" 2>&1; }
  HOLDER=$HOLD_PID
  local line=""
  while read -r line <&"${HOLD[0]}"; do
    case "$line" in
    loop\ *) EXTRA_LOOP="${line#loop }" ;;
    *) break ;;
    esac
  done
  [ "$line" = "held" ] || {
    echo "could not hold $2: $line"
    return 1
  }
}

# A shell's `exec 3<>DEVICE`: the shell itself holds the card.
hold_in_shell() { # device
  coproc HOLD { exec bash -c 'exec 3<>"$1" && echo held && read -r _' holder "$1" 2>&1; }
  HOLDER=$HOLD_PID
  local line=""
  read -r line <&"${HOLD[0]}"
  [ "$line" = "held" ]
}

mounts_of_card() {
  findmnt -rn -o SOURCE,TARGET | grep -F "$WORK" | sort
}

# Flashes the held card; it must be refused with `why`, and keep its bytes and mounts.
check_row() { # name why
  local name="$1" why="$2" digest mounts_before
  digest="$(sha256sum <"$WORK/held.bin")"
  mounts_before="$(mounts_of_card)"
  "$CLI" flash --image "$IMAGE" --target "$HELD" --yes </dev/null >"$WORK/row.out" \
    2>"$WORK/row.err"
  local status=$?
  if [ "$status" -ne 0 ] && grep -q "$why" "$WORK/row.out" "$WORK/row.err"; then
    pass "$name: refused, naming why"
  else
    fail "$name: exit $status, $(cat "$WORK/row.out") $(tail -n 3 "$WORK/row.err")"
  fi
  if [ "$(sha256sum <"$WORK/held.bin")" = "$digest" ] && [ "$(mounts_of_card)" = "$mounts_before" ]
  then
    pass "$name: the refused card keeps every byte and its mounts"
  else
    fail "$name: the refused card was changed (mounts now: '$(mounts_of_card)')"
  fi
}

# --- Programs that opened the card without O_EXCL --------------------------------------------
new_card && hold_in_shell "$CARD" &&
  check_row "a shell holding the card" "the program bash (process $HOLDER) has $CARD open" ||
  fail "a shell holding the card: could not set it up"
release

new_card && hold write "$CARD" &&
  check_row "a process writing the card" "the program python3 (process $HOLDER) has $CARD open" ||
  fail "a process writing the card: could not set it up"
release

new_card && hold map "$CARD" &&
  check_row "a program that mapped the card" \
    "the program python3 (process $HOLDER) has $CARD mapped into its memory" ||
  fail "a program that mapped the card: could not set it up"
release

new_card && hold ofd-lock "$CARD" &&
  check_row "a virtual machine's lock" "the program python3 (process $HOLDER) has $CARD open" ||
  fail "a virtual machine's lock: could not set it up"
release

if new_card -P && [ -b "${CARD}p2" ]; then
  hold read "${CARD}p2" &&
    check_row "a backup tool reading a partition" \
      "the program python3 (process $HOLDER) has ${CARD}p2 open" ||
    fail "a backup tool reading a partition: could not set it up"
else
  skip "this machine shows no partitions of loop devices"
fi
release

# --- Loops over the card -------------------------------------------------------------------------
# Set up through a node of the card made outside /dev, its file system mounted read-only without
# journal replay (the mount itself writes nothing).
if new_card; then
  mknod "$WORK/card-node" b "$(stat -c '%t' "$CARD" | xargs printf '%d')" \
    "$(stat -c '%T' "$CARD" | xargs printf '%d')"
  EXTRA_LOOP="$(losetup -f --show -o "$EXT_OFFSET" --sizelimit "$EXT_SIZE" "$WORK/card-node")"
  mkdir -p "$WORK/mnt"
  if [ -n "$EXTRA_LOOP" ] && mount -o ro,noload -t ext4 "$EXTRA_LOOP" "$WORK/mnt"; then
    MOUNTED="$WORK/mnt"
    check_row "a loop through a node outside /dev" \
      "the loop device $EXTRA_LOOP reads $CARD"
    dd if="$WORK/held.bin" of="$WORK/held-ext.img" bs=1M skip=$((EXT_OFFSET / MIB)) \
      count=$((EXT_SIZE / MIB)) status=none
    if e2fsck -fn "$WORK/held-ext.img" >/dev/null 2>&1; then
      pass "a loop through a node outside /dev: its file system checks clean"
    else
      fail "a loop through a node outside /dev: its file system does not check clean"
    fi
  else
    skip "this machine cannot mount an ext4 file system from a loop device"
  fi
fi
release

new_card && hold autoclear-loop "$CARD" &&
  check_row "another program's auto-clearing loop" "the loop device $EXTRA_LOOP reads $CARD" ||
  fail "another program's auto-clearing loop: could not set it up"
# The helper's loop clears itself when the helper goes.
EXTRA_LOOP=""
release

# --- A refusal that comes after an unmount -------------------------------------------------------
# The card's file system is mounted, and mounted again inside that mount; a process works in the
# outer one. Its users show only once the inner mount is gone, so the inner one is unmounted before
# the refusal: it must be mounted back.
if new_card && mkdir -p "$WORK/mnt" &&
  mount -o "ro,noload,loop,offset=$EXT_OFFSET,sizelimit=$EXT_SIZE" -t ext4 "$CARD" "$WORK/mnt"; then
  MOUNTED="$WORK/mnt"
  if mount --bind "$WORK/mnt" "$WORK/mnt/lost+found"; then
    coproc HOLD { cd "$WORK/mnt" && echo held && exec sleep 600; }
    HOLDER=$HOLD_PID
    read -r _ <&"${HOLD[0]}"
    check_row "a busy mount that holds another mount of the card" "$WORK/mnt is busy"
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
    HOLDER=""
    umount "$WORK/mnt/lost+found"
  else
    skip "this machine cannot bind-mount inside the card's mount"
  fi
else
  skip "this machine cannot mount an ext4 file system from a loop device"
fi
release

# --- Copies of the card's mounts in another mount namespace -------------------------------------
# The card's file system is mounted twice below a shared tmpfs, and a process in a slave namespace
# (whose copies of those mounts go with ours when they are idle) keeps the copy of the second busy:
# it works in it, or mounts something inside it. Ours must not be unmounted for a refusal.
SHARED="$WORK/shared"
unmount_shared() {
  umount "$SHARED/b" 2>/dev/null
  umount "$SHARED/a" 2>/dev/null
  umount "$SHARED" 2>/dev/null
}
# Holds the copy of "$SHARED/b" in a new slave namespace: `how` is run there, then it says held.
hold_in_slave_namespace() { # how
  coproc HOLD {
    exec unshare --mount --propagation slave bash -c "$1 && echo held && read -r _" 2>&1
  }
  HOLDER=$HOLD_PID
  local line=""
  read -r line <&"${HOLD[0]}"
  [ "$line" = "held" ] || {
    echo "could not hold the copy: $line"
    return 1
  }
}
namespace_row() { # name how why
  if new_card && mkdir -p "$SHARED" && mount -t tmpfs varnok-shared "$SHARED" &&
    mount --make-shared "$SHARED" && mkdir -p "$SHARED/a" "$SHARED/b" &&
    mount -o "ro,noload,loop,offset=$EXT_OFFSET,sizelimit=$EXT_SIZE" -t ext4 "$CARD" "$SHARED/a" &&
    mount --bind "$SHARED/a" "$SHARED/b"; then
    if hold_in_slave_namespace "$2"; then
      check_row "$1" "$3"
    else
      fail "$1: could not set it up"
    fi
  else
    skip "$1: this machine cannot mount the card below a shared tmpfs"
  fi
  if [ -n "$HOLDER" ]; then
    kill "$HOLDER" 2>/dev/null
    wait "$HOLDER" 2>/dev/null
  fi
  HOLDER=""
  unmount_shared
  release
}
command -v unshare >/dev/null 2>&1 || skip "needs unshare for the namespace rows"
if command -v unshare >/dev/null 2>&1; then
  namespace_row "a busy copy of a mount in a slave namespace" "cd '$SHARED/b'" \
    "the program bash (process [0-9]*) works in its files in another session"
  namespace_row "a mount inside a copy in a slave namespace" \
    "mount -t tmpfs varnok-inner '$SHARED/b'" "has $SHARED/b mounted inside it"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
