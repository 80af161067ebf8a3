# Shared by the end-to-end scripts: the card image they flash, its layout, the byte comparisons
# and the pass/fail bookkeeping. Sourced; expects WORK to name a scratch folder before use.

MIB=$((1024 * 1024))
HEADER_BYTES=$((16 * MIB))          # the first chunk, written last
FAT_OFFSET=$((1 * MIB))
FAT_SIZE=$((40 * MIB))
EXT_OFFSET=$((FAT_OFFSET + FAT_SIZE))
EXT_SIZE=$((22 * MIB))
IMAGE_SIZE=$((EXT_OFFSET + EXT_SIZE + MIB))

passed=0
failed=0
skipped=0

skip_all() {
  echo "SKIP: $*"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
}
pass() {
  echo "PASS: $*"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
skip() {
  echo "SKIP: $*"
  skipped=$((skipped + 1))
}

# Skips the whole script unless it can attach loop devices and has every named tool; fails when
# the CLI under test was not built.
require_loop_devices_and() { # tool...
  [ "$(id -u)" -eq 0 ] || skip_all "needs root to attach loop devices"
  [ -e /dev/loop-control ] || skip_all "no loop devices on this machine"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip_all "needs $tool"
  done
  if [ ! -x "$CLI" ]; then
    echo "FAIL: $CLI is not built"
    exit 1
  fi
}

# Names an image by the first 8 bytes of its SHA-256, as the flasher requires.
name_by_hash() { # file version
  local hash
  hash="$(sha256sum "$1" | cut -c1-16)"
  local named
  named="$(dirname "$1")/varnok-$2-$hash.img"
  mv "$1" "$named"
  echo "$named"
}

build_card_image() { # path
  local image="$1"
  truncate -s "$IMAGE_SIZE" "$image"
  printf 'label: dos\nstart=%d, size=%d, type=c\nstart=%d, size=%d, type=83\n' \
    $((FAT_OFFSET / 512)) $((FAT_SIZE / 512)) $((EXT_OFFSET / 512)) $((EXT_SIZE / 512)) |
    sfdisk -q "$image" || return 1
  mkfs.vfat -F 32 -n BOOT -C "$WORK/fat.img" $((FAT_SIZE / 1024)) >/dev/null 2>&1 || return 1
  printf 'kernel=varnok\n' >"$WORK/config.txt"
  printf 'old network\nold password\n\n' >"$WORK/wifi.txt"
  head -c 300000 /dev/urandom >"$WORK/firmware.bin"
  mcopy -i "$WORK/fat.img" "$WORK/config.txt" "$WORK/wifi.txt" "$WORK/firmware.bin" :: || return 1
  mkfs.ext4 -q -F -L root "$WORK/ext.img" $((EXT_SIZE / 1024)) >/dev/null 2>&1 || return 1
  dd if="$WORK/fat.img" of="$image" bs=1M seek=$((FAT_OFFSET / MIB)) conv=notrunc status=none &&
    dd if="$WORK/ext.img" of="$image" bs=1M seek=$((EXT_OFFSET / MIB)) conv=notrunc status=none
}

# Bytes [start, start+count) of two files are equal.
same_range() { # a b start count
  cmp -s <(tail -c +$(($3 + 1)) "$1" | head -c "$4") <(tail -c +$(($3 + 1)) "$2" | head -c "$4")
}

all_zero() { # file start count
  cmp -s <(tail -c +$(($2 + 1)) "$1" | head -c "$3") <(head -c "$3" /dev/zero)
}

fat_file() { # device name
  mcopy -n -i "$1@@$FAT_OFFSET" "::$2" "$WORK/out.$2" 2>/dev/null && cat "$WORK/out.$2"
}
