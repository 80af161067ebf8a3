#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: valid samples of each input, built here so that
no binary sample lives in the repository.

Usage: make_seeds.py OUT_DIR   (creates OUT_DIR/<target>/seed-N for every target)
"""
import gzip
import io
import struct
import sys
import zipfile
import zlib
from pathlib import Path


class Provided:
    """Bytes as the targets' FuzzedDataProvider takes them apart: strings from the front,
    numbers and choices from the back."""

    def __init__(self):
        self.front = bytearray()
        self.back = []

    def string(self, text):
        data = text.encode() if isinstance(text, str) else text
        self.front += data.replace(b"\\", b"\\\\") + b"\\;"
        return self

    def number(self, value, size):
        self.back.append(value.to_bytes(size, "little"))
        return self

    def choice(self, value, count):
        return self.number(value, 1) if count > 1 else self

    def flag(self, value):
        return self.number(1 if value else 0, 1)

    def rest(self, text):
        self.front += text.encode() if isinstance(text, str) else text
        return self

    def bytes(self):
        return bytes(self.front) + b"".join(reversed(self.back))


def sample_image(size=6000):
    # A partition-table-like start, some text and runs of zeros: what a disk image looks like.
    head = b"\xeb\x3c\x90MSDOS5.0" + bytes(500) + b"\x55\xaa"
    body = b"".join(b"block %05d " % i for i in range(size // 12))
    return (head + body + bytes(1024))[:size]


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=method) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return out.getvalue()


def raw_deflate(data):
    encoder = zlib.compressobj(6, zlib.DEFLATED, -15)
    return encoder.compress(data) + encoder.flush()


def mbr_with_fat_partition():
    disk = bytearray(64 * 1024)
    entry = struct.pack("<B3sB3sII", 0x00, b"\x00\x02\x00", 0x0C, b"\x00\x00\x00", 8, 100)
    disk[446:446 + 16] = entry
    disk[510:512] = b"\x55\xaa"
    boot = bytearray(512)
    boot[0:3] = b"\xeb\x58\x90"
    boot[3:11] = b"MSWIN4.1"
    struct.pack_into("<HBHBHHBHHHII", boot, 11, 512, 1, 32, 2, 0, 0, 0xF8, 0, 32, 2, 0, 100)
    struct.pack_into("<I", boot, 36, 1)
    boot[82:90] = b"FAT32   "
    boot[510:512] = b"\x55\xaa"
    disk[8 * 512:9 * 512] = boot
    return bytes(disk)


COMMANDS = ["start_flash", "download_varnok_version", "list_cached_varnok_versions",
            "list_varnok_versions", "list_wifi_networks", "list_flash_targets", "cancel_download",
            "cancel_flash", "should_reset_preferences", "is_flash_elevated", "relaunch_as_admin",
            "find_default_varnok_image_path", "take_flash_outcome", "no_such_command"]

FLASH = ('{"request":{"imagePath":"/home/u/varnok-1.2.0-0123456789abcdef.img","targetDevice":'
         '"sdb","ssid":"Home","password":"secret","bssid":"aa:bb:cc:dd:ee:ff"}}')
FLASH_ARRAY = '{"request":["/i.img","PhysicalDrive2","","",null]}'
DOWNLOAD = ('{"request":{"versionName":"1.2.0","url":"https://h/download/varnok-1.2.0.img.gz",'
            '"auth":{"username":"u","password":"p"}}}')
CACHED = ('{"requests":[{"versionName":"1.2.0","url":"https://h/a.img.gz"},'
          '["1.1.0","https://h/b.img.zip",null]]}')


def command_seeds():
    calls = [(0, FLASH), (0, FLASH_ARRAY), (1, DOWNLOAD), (1, '{"request":["1.0","https://h/i.img"]}'),
             (2, CACHED), (2, '{"requests":[]}')]
    calls += [(index, "") for index in range(3, len(COMMANDS))]
    return [Provided().rest(args).choice(index, len(COMMANDS)).bytes() for index, args in calls]


VERSIONS = [
    "varnok:\n  1.10: \"  https://h/download/a.img.gz  \"\n  \"1.9.0\": http://h/b.img\n"
    "  1.2.0:\n    url: https://h/c.img\n    requiresAuth: true\n    mirror: ignored\n"
    "  0.9.0: {url: https://h/d.img}\n  \" padded \": https://h/e.img\n",
    "varnok:\n  v2.0.0-rc1: https://h/rc.img.zip\n  2.0.0: https://h/r.img.zip\n  nightly: https://h/n\n",
    "# catalogue\nvarnok: {a: ftp://h/a.img, b: '  ', c: !!str 12}\nother: [1, 2]\n",
    "---\nvarnok: &v\n  1.0.0: {url: https://h/x.img, requiresAuth: false}\n...\n",
]

DISKS = [
    '[{"Number":0,"FriendlyName":"Samsung SSD","Size":512110190592,"BusType":"NVMe",'
    '"IsSystem":true,"IsBoot":true,"IsReadOnly":false},{"Number":2,"FriendlyName":'
    '"Generic- SD/MMC USB Device","Size":31914983424,"BusType":"USB","IsSystem":false,'
    '"IsBoot":false,"IsReadOnly":false}]',
    '{"Number":1,"FriendlyName":null,"Size":null,"BusType":"SD","IsSystem":null,"IsBoot":null,'
    '"IsReadOnly":null}',
    '[{"PartitionNumber":1,"FileSystem":"FAT32"},{"PartitionNumber":2,"FileSystem":null}]',
    "null", "",
]

MOUNTINFO = (
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "25 22 8:1 / /boot/efi rw,relatime shared:2 - vfat /dev/sda1 rw,fmask=0077\n"
    "40 22 0:45 / /mnt/my\\040card rw,nosuid master:3 - btrfs /dev/sdb1 rw,subvol=/\n"
    "41 22 0:46 / /run/user/1000 rw - tmpfs tmpfs rw,size=1024k\n")

NMCLI = ("486F6D65:42:wlp2s0\n:77:wlp2s0\n--:65:wlp2s0\n436166C3A9204C756D69C3A87265:64:wlp2s0\n"
         "783A795C7A:30:wlp2s0\n3C756E6B6E6F776E3E:80:wlp2s0\n486F6D65:90:wlx00c0ca123456\n"
         "4E6574FF:10:wlx00c0ca123456\r\n")


def disk_listing_seed():
    provided = Provided().flag(False)
    disks = [("sdb", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/"
              "2:0:0:0/block/sdb", 62333952, "Generic ", "STORAGE DEVICE  ", "0", ""),
             ("mmcblk0", "/sys/devices/platform/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", 31116288,
              "", "", "SD", "SC32G"),
             ("loop3", "/sys/devices/virtual/block/loop3", 2048, "", "", "", ""),
             ("nvme0n1", "/sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", 1000215216,
              "", "", "", "")]
    for name, path, sectors, vendor, model, card_type, card_name in disks:
        provided.string(name).string(path).number(sectors, 8).flag(False)
        provided.string(vendor).string(model).string(card_type).string(card_name)
        provided.flag(name == "nvme0n1")
    return provided.bytes()


def wifi_seed():
    provided = Provided().choice(2, 4)
    for adapter, ssid, quality in [(0, "Home", 80), (1, "home", 40), (1, "Caf\u00e9", 100),
                                   (0, b"Net\xff", 7), (1, "<unknown>", 50), (0, "  ", 3)]:
        provided.choice(adapter, 2).number(quality, 4).string(ssid)
    return provided.bytes()


def content_range_seeds():
    cases = [("bytes 100-199/1000", 100, 100), ("bytes 0-0/*", 0, None),
             ("bytes 1048576-2097151/2097152", 1048576, None)]
    seeds = []
    for header, offset, length in cases:
        provided = Provided().rest(header).number(offset, 8).flag(length is not None)
        if length is not None:
            provided.number(length, 8)
        seeds.append(provided.bytes())
    return seeds


def seeds():
    image = sample_image()
    return {
        "command_arguments": command_seeds(),
        "writer_request": [
            b'{"command":"start_flash","args":{"request":{"imagePath":"/home/u/varnok-1.0-'
            b'0123456789abcdef.img","targetDevice":"sdb","ssid":"Home","password":"secret12",'
            b'"bssid":null,"targetIdentity":"diskseq:12:1073741824"}}}',
            b'{"command":"start_flash_cards","args":{"request":{"imagePath":"/tmp/a.img",'
            b'"targets":[{"device":"sdb","identity":"x"},{"device":"sdc","identity":"y"}],'
            b'"ssid":"","password":"","bssid":null}}}',
            b'{"command":"start_flash","args":{"x":[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]}}',
        ],
        "versions_document": [text.encode() for text in VERSIONS],
        "zip_image": [
            zip_bytes([("varnok-1.2.0.img", image)]),
            zip_bytes([("varnok-1.2.0.img", image)], zipfile.ZIP_STORED),
            zip_bytes([("docs/", b""), ("README.txt", b"read me"), ("old.IMG", image[:1000]),
                       ("new.img", image)]),
            zip_bytes([("disk.bin", image[:2000])]),
        ],
        "inflate": [
            b"\x00" + gzip.compress(image),
            b"\x00" + gzip.compress(image[:3000]) + gzip.compress(image[3000:]),
            b"\x00" + gzip.compress(b""),
            b"\x01" + raw_deflate(image),
            b"\x01" + zlib.compress(image, 9)[2:-4],
        ],
        "content_range": content_range_seeds(),
        "json_rows": [Provided().string(number).rest(rows).bytes()
                      for number, rows in zip(["0", "", "3\r\n", "C:", " 1 "], DISKS)],
        "windows_identifiers": [b"PhysicalDrive2", b"\\\\.\\PhysicalDrive10", b" physicaldrive0 ",
                                b"2:1", b"+4294967295:0"],
        "image_file_name": [b"/home/u/Downloads/varnok-1.2.0-0123456789abcdef.img",
                            b"varnok-v2.0.0-rc1-FEDCBA9876543210.img.gz",
                            b"C:\\Users\\u\\varnok-1.0-0123456789ABCDEF.IMG.ZIP"],
        "version_rank": [b"1.4.2\nv1.4.2-rc3\n1.10.0\nnightly\n\n 2.0.0 beta\n1.2",
                         b"18446744073709551615.0.0\n1e308.1.1\nV0.0.0-RC"],
        "wifi_merge": [wifi_seed()],
        "linux_names": [b"sdb", b"mmcblk0", b"nvme0n1:1", b"loop3:+12", b"../etc:1"],
        "linux_mountinfo": [MOUNTINFO.encode(), b"8:17", b"259:3"],
        "nmcli": [NMCLI.encode(), b"a\\:b\\\\c:d"],
        "linux_disk_listing": [disk_listing_seed()],
        "partition_probe": [mbr_with_fat_partition()],
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = Path(sys.argv[1])
    for target, samples in seeds().items():
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for index, sample in enumerate(samples):
            (folder / f"seed-{index}").write_bytes(sample)


if __name__ == "__main__":
    main()
