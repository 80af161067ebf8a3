#!/usr/bin/env python3
"""The real window writes two loop devices in one run, chosen and confirmed in its page, from the
image as it is and packed as xz and as Zstandard.

Builds a small card image (MBR, a FAT boot partition, random bytes after it) named by its hash,
packs it with xz (in blocks) and zstd under the same name, attaches two loop devices a little
larger than it, and starts the window program (the test host:
the real host and command wiring, reachable by WebKitWebDriver) as root with loop devices listed
and no scripted flash. In the page it picks the image, the first loop device and a custom
network, ticks the second loop device beside the first, types the password, accepts the
confirmation and presses Start, then waits for the run's result. Both cards must hold the image
byte for byte outside the FAT partition, and the wifi.txt the page asked for inside it; the
confirmation must have named both cards, each card's end must have crossed the bridge before the
run's answer, and the result dialog must list both as ready. The cards are filled afresh before
each packing's run.

The loop devices are detached and the scratch folder removed however the test ends.

usage: window_two_cards_test.py BUILD_DIR   (as root, under xvfb-run)
Needs root, loop devices, losetup, sfdisk, mkfs.vfat, mcopy, WebKitWebDriver and an X display;
skips (exit 0) with the reason when root or a tool is missing.
"""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_test import WebDriver, free_port, report, stop_service, wait_for  # noqa: E402

MIB = 1024 * 1024
FAT_OFFSET = 1 * MIB
FAT_SIZE = 8 * MIB
IMAGE_SIZE = 24 * MIB
CARD_SIZE = IMAGE_SIZE + 4 * MIB
SSID = "Home Net"
PASSWORD = "correct horse"
TOOLS = ("losetup", "sfdisk", "mkfs.vfat", "mcopy", "WebKitWebDriver", "xz", "zstd")
# Each packing of the image: its ending and the command that writes it to standard output.
FORMS = ((".img", None), (".img.xz", ("xz", "-T0", "--block-size=4MiB", "-c")),
         (".img.zst", ("zstd", "-q", "-c")))


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(0)


def run(*command, **options):
    return subprocess.run(command, check=True, capture_output=True, **options)


def build_image(work):
    """A card image with a FAT partition holding config.txt; named by its hash as required."""
    raw = os.path.join(work, "image.raw")
    with open(raw, "wb") as image:
        image.write(bytes(FAT_OFFSET))
        image.write(bytes(FAT_SIZE))
        image.write(os.urandom(IMAGE_SIZE - FAT_OFFSET - FAT_SIZE))
    layout = f"label: dos\nstart={FAT_OFFSET // 512}, size={FAT_SIZE // 512}, type=c\n"
    run("sfdisk", "-q", raw, input=layout.encode())
    fat = os.path.join(work, "fat.img")
    run("mkfs.vfat", "-n", "BOOT", "-C", fat, str(FAT_SIZE // 1024))
    config = os.path.join(work, "config.txt")
    with open(config, "w") as out:
        out.write("kernel=varnok\n")
    run("mcopy", "-i", fat, config, "::", env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    with open(fat, "rb") as source, open(raw, "r+b") as image:
        image.seek(FAT_OFFSET)
        image.write(source.read())
    with open(raw, "rb") as image:
        digest = hashlib.sha256(image.read()).hexdigest()[:16]
    named = os.path.join(work, f"varnok-window-{digest}.img")
    os.rename(raw, named)
    return named


def packed(image, ending, packer):
    """The image under the same name with another ending, packed by `packer`."""
    if packer is None:
        return image
    path = image[:-len(".img")] + ending
    with open(image, "rb") as source, open(path, "wb") as out:
        subprocess.run(packer, stdin=source, stdout=out, check=True)
    return path


def fill_card(loop):
    """Fills the card with 0x55, which is what "untouched" looks like, through the device itself
    so that nothing the kernel cached of it stays."""
    with open(loop, "r+b") as card:
        card.write(b"\x55" * CARD_SIZE)
        card.flush()
        os.fsync(card.fileno())


def attach_card(work, index, loops):
    backing = os.path.join(work, f"card{index}.bin")
    with open(backing, "wb") as card:
        card.truncate(CARD_SIZE)
    loop = run("losetup", "-f", "--show", backing, text=True).stdout.strip()
    loops.append(loop)
    return os.path.basename(loop)


def read_range(path, start, length):
    with open(path, "rb") as source:
        source.seek(start)
        return source.read(length)


def fat_file(loop, name):
    found = subprocess.run(["mcopy", "-n", "-i", f"{loop}@@{FAT_OFFSET}", f"::{name}", "-"],
                           capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return found.stdout if found.returncode == 0 else None


def card_problems(image, loop):
    """What differs between the card and the image it should hold; empty when none."""
    problems = []
    ranges = ((0, FAT_OFFSET), (FAT_OFFSET + FAT_SIZE, IMAGE_SIZE - FAT_OFFSET - FAT_SIZE))
    for start, length in ranges:
        if read_range(image, start, length) != read_range(loop, start, length):
            problems.append(f"bytes {start}..{start + length} differ from the image")
    if fat_file(loop, "config.txt") != b"kernel=varnok\n":
        problems.append("config.txt is not the image's")
    wifi = fat_file(loop, "wifi.txt")
    if wifi != f"{SSID}\n{PASSWORD}\n\n".encode():
        problems.append(f"wifi.txt holds {wifi!r}")
    return problems


def text_of(driver, selector):
    return driver.run(f"const e = document.querySelector({json.dumps(selector)});"
                      "return e ? e.textContent : null;")


def flash_in_the_page(driver, image, first, second):
    """Chooses both cards and a network in the page, starts, and yields the status line, the
    confirmation's text and the result dialog's details."""
    choices = {"varnok.lastImagePath": image, "varnok.lastImageSource": "__CUSTOM_IMAGE__",
               "varnok.lastTargetDevice": first, "varnok.lastWifiSelectedOption": "__CUSTOM__",
               "varnok.lastWifiCustomSsid": SSID}
    driver.run(f"Object.entries({json.dumps(choices)}).forEach(([k, v]) => "
               "localStorage.setItem(k, v)); location.reload();")
    box = f".more-cards input[type='checkbox'][value={json.dumps(second)}]"
    wait_for(lambda: driver.run(f"return document.querySelector('#target')?.value === "
                                f"{json.dumps(first)} && !!document.querySelector({json.dumps(box)});"),
             30, f"the page to select {first} and offer {second} beside it")
    driver.run(f"document.querySelector({json.dumps(box)}).click();"
               "const password = document.querySelector('#wifi-password');"
               f"password.value = {json.dumps(PASSWORD)};"
               "password.dispatchEvent(new Event('input', {bubbles: true}));")
    wait_for(lambda: driver.run(f"return document.querySelector({json.dumps(box)}).checked;"), 5,
             f"{second} to be ticked")
    # Each card's end as the bridge delivers it, and whether the run had answered by then.
    driver.run_async("window.__ended = [];"
                     "await window.__varnokHost.listen('flash-card-ended', (card) => "
                     "  window.__ended.push({card, answered: !!document.querySelector("
                     "'.result-dialog')}));")
    # The confirmation is a native dialog the driver cannot reach; the page's own answer stands
    # in for the user's click, and keeps the text the user would have read.
    driver.run("window.__varnokHost.confirm = async (message) => {"
               "  window.__confirmation = message; return true; };"
               "document.querySelector('#flash-action').click();")
    status = wait_for(lambda: (text_of(driver, ".status-line") or "").startswith(
        ("Flash completed.", "Flashing failed.", "Flashing canceled.", "Administrator",
         "Image validation failed.", "Verification failed.")) and text_of(driver, ".status-line"),
        180, "the run to end")
    confirmation = driver.run("return window.__confirmation ?? null;")
    ended = driver.run("return window.__ended;")
    return status, confirmation, text_of(driver, ".result-dialog .dialog-details"), ended


def main():
    build_dir = sys.argv[1]
    binary = os.path.abspath(os.path.join(build_dir, "tests/host/varnok-flasher-testhost"))
    if os.geteuid() != 0:
        skip("needs root to attach loop devices and to write them from the window")
    if not os.path.exists("/dev/loop-control"):
        skip("no loop devices on this machine")
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        skip(f"needs {', '.join(missing)}")
    if not os.environ.get("DISPLAY"):
        sys.exit("window_two_cards_test.py: no X display; run it under xvfb-run")
    if not os.access(binary, os.X_OK):
        sys.exit(f"window_two_cards_test.py: {binary} is not built")

    # A terminated test still detaches its loop devices.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="varnok-window-cards-")
    loops = []
    service = None
    driver = None
    failures = []
    try:
        image = build_image(work)
        first, second = attach_card(work, 0, loops), attach_card(work, 1, loops)
        environment = dict(os.environ, VARNOK_LIST_LOOP_DEVICES="1",
                           XDG_DATA_HOME=os.path.join(work, "data"),
                           XDG_CACHE_HOME=os.path.join(work, "cache"),
                           XDG_CONFIG_HOME=os.path.join(work, "config"))
        environment.pop("VARNOK_TEST_SCRIPTED_FLASH", None)
        port = free_port()
        service = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"],
                                   env=environment, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.STDOUT)
        driver = WebDriver(port)
        wait_for(lambda: driver.request("GET", "/status", timeout=2) is not None, 20,
                 "WebKitWebDriver")
        driver.start(binary, [])
        wait_for(lambda: driver.run("return !!document.querySelector('.app-shell')"), 30,
                 "the form")
        for ending, packer in FORMS:
            for loop in loops:
                fill_card(loop)
            status, confirmation, details, ended = flash_in_the_page(
                driver, packed(image, ending, packer), first, second)
            if status != "Flash completed.":
                failures.append(f"{ending}: the run ended with: {status} {details}")
            if not confirmation or f"/dev/{first}" not in confirmation or \
                    f"/dev/{second}" not in confirmation:
                failures.append(f"{ending}: the confirmation does not name both cards: "
                                f"{confirmation!r}")
            if not details or details.count(": ready") != 2:
                failures.append(f"{ending}: the result does not list both cards as ready: "
                                f"{details!r}")
            expected_ends = sorted([first, second])
            if sorted(e["card"]["device"] for e in ended) != expected_ends or any(
                    e["answered"] or not e["card"]["ok"] or not e["card"]["erased"]
                    for e in ended):
                failures.append(f"{ending}: each card's end did not come once, done, before the "
                                f"answer: {ended}")
            for loop in loops:
                for problem in card_problems(image, loop):
                    failures.append(f"{ending}: {os.path.basename(loop)}: {problem}")
    except Exception as error:  # the session itself failed
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        if driver is not None:
            driver.stop()
        if service is not None:
            stop_service(service)
        for loop in loops:
            subprocess.run(["losetup", "-d", loop], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
    report(failures, "the window wrote both loop devices in one run, bytes exact, with wifi.txt, "
                     "from the image plain, as .img.xz and as .img.zst")


if __name__ == "__main__":
    main()
