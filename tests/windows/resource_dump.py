#!/usr/bin/env python3
"""Dumps the resources of a Windows executable and checks the application's identity.

Prints the version resource, the icon group and the manifest, then fails (exit 1) when the
executable lacks any of: the file description and product name "VarnokFlasher", the version
strings and numbers of the release, an icon group of 16, 24, 32, 48, 64 and 256 pixel 32-bit
PNG images, a manifest naming Common Controls 6 and asking for no elevation.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, rva, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, size, raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} is in no section")

    def resources(self):
        """{type: {name: bytes}} for the first language of each resource."""
        if self.resource_rva == 0:
            return {}
        base = self.offset(self.resource_rva)

        def entries(directory):
            named, numbered = struct.unpack_from("<12xHH", self.data, base + directory)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield ident, target

        found = {}
        for kind, types in entries(0):
            for name, names in entries(types & 0x7FFFFFFF):
                _, leaf = next(entries(names & 0x7FFFFFFF))
                rva, size = struct.unpack_from("<II", self.data, base + leaf)
                start = self.offset(rva)
                found.setdefault(kind, {})[name] = self.data[start:start + size]
        return found


def version_strings(block):
    """The StringFileInfo values and the fixed numbers of a VS_VERSIONINFO block."""
    strings = {}

    def walk(offset, end):
        while offset < end:
            length, value_length, kind = struct.unpack_from("<HHH", block, offset)
            if length == 0:
                break
            key_start = offset + 6
            key_end = key_start
            while block[key_end:key_end + 2] != b"\0\0":
                key_end += 2
            key = block[key_start:key_end].decode("utf-16-le")
            value_start = (key_end + 2 + 3) & ~3
            if kind == 1 and value_length:
                value = block[value_start:value_start + 2 * value_length].decode("utf-16-le")
                strings[key] = value.rstrip("\0")
            children = value_start + (value_length * (2 if kind == 1 else 1))
            children = (children + 3) & ~3
            walk(children, offset + length)
            offset = (offset + length + 3) & ~3

    walk(0, len(block))
    signature = block.find(struct.pack("<I", 0xFEEF04BD))
    numbers = struct.unpack_from("<IIII", block, signature + 8)
    strings["(file version)"] = "%d.%d.%d.%d" % (numbers[0] >> 16, numbers[0] & 0xFFFF,
                                                 numbers[1] >> 16, numbers[1] & 0xFFFF)
    strings["(product version)"] = "%d.%d.%d.%d" % (numbers[2] >> 16, numbers[2] & 0xFFFF,
                                                    numbers[3] >> 16, numbers[3] & 0xFFFF)
    return strings


def icon_group(group, icons):
    """(size, bits per pixel, is PNG, PNG colour type) of each image of an icon group."""
    _, _, count = struct.unpack_from("<HHH", group, 0)
    images = []
    for i in range(count):
        width, _, _, _, _, bits, _, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = icons.get(ident, b"")
        is_png = image.startswith(PNG_SIGNATURE)
        colour_type = image[25] if is_png else None
        images.append((width or 256, bits, is_png, colour_type))
    return images


def main():
    path = sys.argv[1]
    with open(path, "rb") as file:
        found = PortableExecutable(file.read()).resources()
    problems = []

    print(f"resources of {path}")
    versions = list(found.get(RT_VERSION, {}).values())
    strings = version_strings(versions[0]) if versions else {}
    for key, value in strings.items():
        print(f"  version  {key}: {value}")
    expected = {"FileDescription": "VarnokFlasher", "ProductName": "VarnokFlasher",
                "FileVersion": "1.2.1", "ProductVersion": "1.2.1",
                "(file version)": "1.2.1.0", "(product version)": "1.2.1.0"}
    for key, value in expected.items():
        if strings.get(key) != value:
            problems.append(f"version {key} is {strings.get(key)!r}, not {value!r}")

    groups = found.get(RT_GROUP_ICON, {})
    images = []
    for group in groups.values():
        images = icon_group(group, found.get(RT_ICON, {}))
        for size, bits, is_png, colour_type in images:
            print(f"  icon     {size}x{size}, {bits} bits, {'PNG' if is_png else 'bitmap'}"
                  f"{', RGBA' if colour_type == 6 else ''}")
    if len(groups) != 1:
        problems.append(f"{len(groups)} icon groups instead of one")
    if sorted(size for size, *_ in images) != [16, 24, 32, 48, 64, 256]:
        problems.append("icon sizes are not 16, 24, 32, 48, 64 and 256")
    if not all(bits == 32 and is_png and colour == 6 for _, bits, is_png, colour in images):
        problems.append("an icon image is not a 32-bit PNG")

    manifests = list(found.get(RT_MANIFEST, {}).values())
    manifest = manifests[0].decode("utf-8") if manifests else ""
    for line in manifest.splitlines():
        if "assemblyIdentity" in line or "requestedExecutionLevel" in line or "version=" in line:
            print(f"  manifest {line.strip()}")
    if len(manifests) != 1:
        problems.append(f"{len(manifests)} manifests instead of one")
    if 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' not in manifest:
        problems.append("the manifest does not name Common Controls 6")
    if 'level="asInvoker"' not in manifest:
        problems.append("the manifest does not ask for the invoker's rights")

    for problem in problems:
        print(f"  PROBLEM: {problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
