#!/usr/bin/env python3
"""Dumps the resources of a Windows executable and checks the application's identity.

Prints the version resource, the icon group and the manifest, then fails (exit 1) when the
executable lacks any of: the file description and product name "VarnokFlasher", the version
strings and numbers of the release, an icon group of 16, 24, 32, 48, 64 and 256 pixel 32-bit
PNG images, a manifest naming Common Controls 6, asking for no elevation, declaring per-monitor
(v2) DPI awareness and naming Windows 10 and 11 among its supported systems.
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


class PortableExecutable:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.directories = optional + (112 if magic == 0x20B else 96)
        self.resource_rva = self.directory(2)
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            size, rva, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, size, raw))

    def directory(self, index):
        """The RVA of one of the optional header's data directories (0 when absent)."""
        return struct.unpack_from("<I", self.data, self.directories + index * 8)[0]

    def text_at(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self, index=1, entry_size=20, name_field=12):
        """The DLL names of the import directory (or, with its layout, the delay-import one)."""
        rva = self.directory(index)
        names = []
        while rva:
            name = struct.unpack_from("<I", self.data, self.offset(rva) + name_field)[0]
            if name == 0:
                break
            names.append(self.text_at(name))
            rva += entry_size
        return names

    def delay_imported_dlls(self):
        return self.imported_dlls(index=13, entry_size=32, name_field=4)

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


def manifest_settings_problems(manifest):
    """What the manifest lacks of DPI awareness and supported systems."""
    try:
        root = ElementTree.fromstring(manifest)
    except ElementTree.ParseError as error:
        return [f"the manifest is not well-formed XML: {error}"]
    local = {element.tag.split("}")[-1]: element for element in root.iter()}
    awareness = local.get("dpiAwareness")
    supported = {element.get("Id", "").lower() for element in root.iter()
                 if element.tag.endswith("}supportedOS")}
    problems = []
    first = (awareness.text or "").split(",")[0].strip().lower() if awareness is not None else ""
    if first != "permonitorv2":
        problems.append("the manifest does not declare per-monitor v2 DPI awareness first")
    if (local.get("dpiAware") is None or
            (local["dpiAware"].text or "").strip().lower() not in ("true/pm", "per monitor")):
        problems.append("the manifest has no per-monitor dpiAware for systems before 1703")
    if WINDOWS_10_AND_11 not in supported:
        problems.append("the manifest does not name Windows 10 and 11 as supported")
    print(f"  manifest dpiAwareness {awareness.text if awareness is not None else None}, "
          f"supportedOS {sorted(supported)}")
    return problems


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
    problems += manifest_settings_problems(manifest)

    for problem in problems:
        print(f"  PROBLEM: {problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
