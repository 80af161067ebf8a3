#!/usr/bin/env python3
"""Flashes faulty cards for real and checks that each fault ends the flash the right way.

Each case serves a simulated card from varnok_fault_fs (a FUSE file system of ours), attaches a
loop device over it and runs varnok-flasher-cli against that loop device. The card may be a
counterfeit (offsets wrap at a smaller real capacity, writes past it are dropped or fail, recent
writes are answered from a cache), fail writes or reads in a range, drop writes silently, or
vanish after some bytes. A fault must end the flash in the failure defined for it (a counterfeit
card refused as such, a mismatch at the first wrong byte, an I/O error otherwise), never in a
success; where the failure comes before the image header is written, the first chunk of the card
must still be zero.

Needs root, /dev/fuse and loop devices; skips (exit 0) with the reason otherwise.
Usage: tests/fault/run_fault_cases.py [CLI [FAULT_FS]] [--include-known-bugs]
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[2]
MIB = 1024 * 1024
HEADER_BYTES = 16 * MIB  # the first chunk, written last
IMAGE_SIZE = 48 * MIB
CARD_SIZE = 64 * MIB
# A counterfeit card of the kind sold: it reports far more than it keeps, and the image fits in
# what it keeps.
FAKE_CARD_SIZE = 256 * MIB
FAKE_REAL_SIZE = 96 * MIB
FILL = 0xAA  # the card's old content, so untouched and dropped bytes show
FLASH_TIMEOUT_SECONDS = 90
SETTLE_SECONDS = 10


CLEANING = "Unmounting target disk"
PROBING = "Checking the SD card's capacity"
WRITING = "Writing image to SD card"
VERIFYING = "Verifying written image"
WRITING_HEADER = "Writing and flushing the image header"
VERIFYING_HEADER = "Verifying the image header"


@dataclass
class Expect:
    """The outcome of one flash: success, or a failure (a mismatch at a byte in [low, high], or
    an I/O error) in the step that the last progress message names."""

    kind: str  # "success", "mismatch", "io", "counterfeit" or "stopped"
    during: str = ""  # empty: any step
    low: int = 0
    high: int = 0

    @staticmethod
    def io_error(during):
        return Expect("io", during)

    @staticmethod
    def io_at(during, offset):
        """An I/O error whose text names the card's offset."""
        return Expect("io", during, offset, offset)

    @staticmethod
    def mismatch_at(during, offset, up_to=None):
        return Expect("mismatch", during, offset, offset if up_to is None else up_to)

    @staticmethod
    def counterfeit(during, real_size):
        """Refused as counterfeit, naming a kept size a little below the real one (or the real
        one itself, give or take the rounding of the size text)."""
        return Expect("counterfeit", during, real_size * 9 // 10, real_size + real_size // 100)

    @staticmethod
    def stopped_storing(during):
        """Refused as a card that stopped storing data past some offset: counterfeit or failing."""
        return Expect("stopped", during)


@dataclass
class Case:
    name: str
    fault: list = field(default_factory=list)  # options of varnok_fault_fs
    expect: Expect = field(default_factory=lambda: Expect("success"))
    # The failure comes before the header is written: the card's first chunk must be zero.
    header_stays_zero: bool = False
    # A product fault this case shows; it runs only with --include-known-bugs.
    known_bug: Optional[str] = None
    card_size: int = CARD_SIZE


def m(value):
    return f"{value // MIB}M" if value % MIB == 0 else str(value)


def fake(name, fault, during=CLEANING):
    return Case(name, ["--real-capacity", m(FAKE_REAL_SIZE), *fault],
                Expect.counterfeit(during, FAKE_REAL_SIZE), header_stays_zero=True,
                card_size=FAKE_CARD_SIZE)


# Blocks of the capacity probe sit on a 1 MiB grid of the 64 MiB card and at the powers of two;
# the faults meant for the image's own passes are placed between them.
CASES = [
    Case("sound card: the flash succeeds and the card holds the image"),
    Case("genuine card as large as the counterfeit ones: the flash succeeds",
         card_size=FAKE_CARD_SIZE),
    fake("counterfeit card wrapping at its real size, the image fits in it", []),
    fake("counterfeit card dropping writes past its real size, the image fits in it",
         ["--drop-writes", f"{m(FAKE_REAL_SIZE)}:{m(FAKE_CARD_SIZE)}"]),
    # Failed writes are no read-back evidence of a counterfeit: writes failing from some offset to
    # the card's end make a card that stopped storing data there, counterfeit or failing.
    Case("card failing writes past 96 MiB: it stopped storing data, not called counterfeit",
         ["--real-capacity", m(FAKE_REAL_SIZE), "--fail-writes",
          f"{m(FAKE_REAL_SIZE)}:{m(FAKE_CARD_SIZE)}"],
         Expect.stopped_storing(CLEANING), header_stays_zero=True, card_size=FAKE_CARD_SIZE),
    Case("card whose last sector fails writes: an I/O error, not a counterfeit",
         ["--fail-writes", f"{CARD_SIZE - 512}:{CARD_SIZE}"], Expect.io_error(CLEANING),
         header_stays_zero=True),
    Case("card with write errors at 40-41 MiB: an I/O error naming the offset",
         ["--fail-writes", "40M:41M"], Expect.io_at(WRITING, 40 * MIB), header_stays_zero=True),
    Case("genuine card with its last block unreadable: an I/O error naming the offset",
         ["--fail-reads", f"{FAKE_CARD_SIZE - 4096}:{FAKE_CARD_SIZE}"],
         Expect.io_at(CLEANING, FAKE_CARD_SIZE - 4096), header_stays_zero=True,
         card_size=FAKE_CARD_SIZE),
    # The probe's filler pushes its blocks out of the cache before they are read back.
    fake("counterfeit card answering the last 4 MiB written from a cache, the image fits in it",
         ["--write-cache", "4M"]),
    Case("counterfeit card wrapping at 24 MiB, below the image's end",
         ["--real-capacity", m(24 * MIB)], Expect.counterfeit(CLEANING, 24 * MIB),
         header_stays_zero=True),
    Case("counterfeit card wrapping at 40 MiB, inside the image's last chunk",
         ["--real-capacity", m(40 * MIB)], Expect.counterfeit(CLEANING, 40 * MIB),
         header_stays_zero=True),
    Case("writes fail at 30 MiB", ["--fail-writes", "30728K:30732K"], Expect.io_error(WRITING),
         header_stays_zero=True),
    Case("reads fail at 40 MiB", ["--fail-reads", "40968K:40972K"], Expect.io_error(VERIFYING),
         header_stays_zero=True),
    Case("writes silently dropped at 20 MiB", ["--drop-writes", "20488K:20992K"],
         Expect.mismatch_at(VERIFYING, 20488 * 1024), header_stays_zero=True),
    Case("writes silently dropped inside the header", ["--drop-writes", "8292:12388"],
         Expect.mismatch_at(VERIFYING_HEADER, 8292)),
    # The card counts the bytes of every read and write: the cleaning before the write moves a
    # few MiB, the capacity probe 16 and a little (its filler), the write 48, the verify 32 and
    # the header 16.
    Case("card pulled out before the flash touched it", ["--vanish-after", "0"],
         Expect.io_error(CLEANING)),
    Case("card pulled out while the image is written", ["--vanish-after", "42M"],
         Expect.io_error(WRITING), header_stays_zero=True),
    Case("card pulled out while the image is verified", ["--vanish-after", "76M"],
         Expect.io_error(VERIFYING), header_stays_zero=True),
    Case("card pulled out while the header is written", ["--vanish-after", "106M"],
         Expect.io_error(WRITING_HEADER)),
]


class Skip(Exception):
    pass


def run(*command, check=True, **options):
    return subprocess.run(command, check=check, capture_output=True, text=True, **options)


def pattern_image(size):
    """Bytes whose value changes with the sector and the place in it, and never with a wrap at
    a multiple of 1 MiB: any byte landing in the wrong place reads back different."""
    sector = 512
    base = bytes(i % 251 for i in range(sector + 251))
    return b"".join(base[s % 251:s % 251 + sector] for s in range(size // sector))


def write_named_image(directory, data):
    digest = hashlib.sha256(data).hexdigest()[:16]
    path = Path(directory) / f"varnok-fault-{digest}.img"
    path.write_bytes(data)
    return path


class Resources:
    """Everything a case sets up, released in reverse order whatever happens."""

    def __init__(self):
        self.releases = []

    def add(self, release):
        self.releases.append(release)

    def release_all(self):
        # A stop arriving now waits until everything is released.
        stops = {signal.SIGTERM, signal.SIGINT}
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        problems = []
        try:
            while self.releases:
                try:
                    self.releases.pop()()
                except Exception as error:  # keep releasing the rest
                    problems.append(str(error))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        return problems


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


class CardSetup:
    """A mounted fault file system with a loop device over its card."""

    def __init__(self, fault_fs, work, options, resources, card_size=CARD_SIZE):
        self.mount = Path(tempfile.mkdtemp(dir=work, prefix="mnt."))
        resources.add(lambda: self.mount.rmdir())
        command = [str(fault_fs), "--size", m(card_size), "--fill", str(FILL), *options,
                   str(self.mount)]
        self.log = open(Path(work) / "fault_fs.log", "ab")
        resources.add(self.log.close)
        self.daemon = subprocess.Popen(command, stdout=self.log, stderr=self.log)
        resources.add(self.stop_daemon)
        resources.add(self.unmount)
        try:
            wait_for(lambda: self.daemon.poll() is not None or os.path.ismount(self.mount),
                     SETTLE_SECONDS, "the fault file system to mount")
        except RuntimeError:
            pass
        if not os.path.ismount(self.mount):
            raise RuntimeError(f"{fault_fs} did not mount (exit {self.daemon.poll()})")
        self.card = self.mount / "card"
        # Released by the card's name: a stop may come after losetup attached but before it said
        # which device it took.
        resources.add(self.detach)
        self.loop = run("losetup", "--find", "--show", "--direct-io=on", str(self.card)).stdout
        self.loop = self.loop.strip()

    def target(self):
        return os.path.basename(self.loop)

    def stored(self, start, length):
        with open(self.mount / "stored", "rb") as stored:
            stored.seek(start)
            return stored.read(length)

    def loops(self):
        return run("losetup", "--noheadings", "--output", "NAME", "--associated",
                   str(self.card)).stdout.split()

    def detach(self):
        for loop in self.loops():
            run("losetup", "--detach", loop)
        wait_for(lambda: not self.loops(), SETTLE_SECONDS, f"the loop device over {self.card}")

    def unmount(self):
        # A plain unmount, retried while the loop device lets go of the card; never a lazy one.
        deadline = time.monotonic() + SETTLE_SECONDS
        while os.path.ismount(self.mount):
            result = run("umount", str(self.mount), check=False)
            if result.returncode == 0:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"cannot unmount {self.mount}: {result.stderr.strip()}")
            time.sleep(0.1)

    def stop_daemon(self):
        # It ends by itself once unmounted; a stop before the mount came up ends it too.
        try:
            self.daemon.wait(1)
        except subprocess.TimeoutExpired:
            self.daemon.terminate()
            self.daemon.wait(SETTLE_SECONDS)


@dataclass
class Outcome:
    status: Optional[int]  # None: it hung and was killed
    output: str  # what the CLI printed, without the events
    last_step: str  # the message of the last progress event
    seconds: float


def split_events(stderr):
    """The CLI's text and the message of its last flash-progress event."""
    text, last_step = [], ""
    for line in stderr.splitlines():
        try:
            event = json.loads(line)
        except ValueError:
            text.append(line)
            continue
        if isinstance(event, dict) and event.get("event") == "flash-progress":
            last_step = event["payload"]["message"]
    return "\n".join(text), last_step


def flash(cli, image, *targets):
    environment = dict(os.environ, VARNOK_LIST_LOOP_DEVICES="1")
    for switch in ("VARNOK_FORCE_FLASH_FAIL", "VARNOK_FORCE_VERIFY_FAIL"):
        environment.pop(switch, None)
    started = time.monotonic()
    target_options = [option for target in targets for option in ("--target", target)]
    process = subprocess.Popen(
        [str(cli), "--events", "flash", "--image", str(image), *target_options, "--yes"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=environment, text=True)
    try:
        stdout, stderr = process.communicate(timeout=FLASH_TIMEOUT_SECONDS)
        status = process.returncode
    except subprocess.TimeoutExpired:
        stdout, stderr = "", ""
        status = None
    finally:
        # Hung, or this run is being stopped: the card cannot be released while it writes.
        if process.poll() is None:
            process.kill()
            stdout, stderr = process.communicate()
    text, last_step = split_events(stderr)
    return Outcome(status, stdout + text, last_step, time.monotonic() - started)


SIZE_UNITS = {"B": 1, "kB": 10**3, "MB": 10**6, "GB": 10**9, "TB": 10**12}


def page_size_text(size):
    """A size as the page shows it in an English locale."""
    value, unit = float(size), 0
    while value >= 1000 and unit < len(SIZE_UNITS) - 1:
        value /= 1000
        unit += 1
    # The shortest digits of the double, rounded half up, as the page's number formatting does.
    rounded = Decimal(repr(value)).quantize(Decimal("0.1"), rounding=ROUND_HALF_UP)
    whole, fraction = f"{rounded:,.1f}".split(".")
    return (whole if fraction == "0" else f"{whole}.{fraction}") + " " + list(SIZE_UNITS)[unit]


def counterfeit_problem(expect, text, target, card_size):
    found = re.search(r"Invalid input: The SD card (\S+) is counterfeit: it reports (.+?) but "
                      r"keeps only about ([\d,.]+) (\w+)\. Use a genuine card\.", text)
    if not found:
        return "not refused as counterfeit"
    device, reported, kept, unit = found.groups()
    if device != target:
        return f"names the card {device}, not {target}"
    if reported != page_size_text(card_size):
        return f"says the card reports {reported}, not {page_size_text(card_size)}"
    kept_bytes = float(kept.replace(",", "")) * SIZE_UNITS.get(unit, 0)
    if not expect.low <= kept_bytes <= expect.high:
        return f"says the card keeps {kept} {unit}, expected {expect.low}..{expect.high} bytes"
    return None


def outcome_problem(expect, outcome, target="", card_size=CARD_SIZE):
    """What is wrong with the flash's outcome, or None."""
    if outcome.status is None:
        return f"the flash hung for {FLASH_TIMEOUT_SECONDS} s"
    text = outcome.output.strip()
    last_line = text.splitlines()[-1] if text else "(no output)"
    if expect.kind == "success":
        return None if outcome.status == 0 else f"exit {outcome.status}: {last_line}"
    if outcome.status == 0:
        return "the flash reported success"
    if outcome.status != 1:
        return f"exit {outcome.status} instead of 1: {last_line}"
    # The capacity probe reports its progress within the preparation step.
    preparing = expect.during == CLEANING and outcome.last_step == PROBING
    if expect.during and outcome.last_step != expect.during and not preparing:
        return f"failed after \"{outcome.last_step}\", not \"{expect.during}\": {last_line}"
    if expect.kind == "io":
        if "I/O error: " not in text:
            return f"not an I/O error: {last_line}"
        if expect.low and f"at byte {expect.low}" not in text:
            return f"the I/O error does not name byte {expect.low}: {last_line}"
        return None
    if expect.kind == "counterfeit":
        problem = counterfeit_problem(expect, text, target, card_size)
        return problem and f"{problem}: {last_line}"
    if expect.kind == "stopped":
        stopped = re.search(r"Invalid input: The SD card stopped storing data at about (.+?) of "
                            r"its (.+?): it is counterfeit or failing\. Use another card\.", text)
        if not stopped:
            return f"not refused as a card that stopped storing data: {last_line}"
        if stopped.group(2) != page_size_text(card_size):
            return f"says the card reports {stopped.group(2)}: {last_line}"
        return None
    found = re.search(r"Verification failed: mismatch at byte (\d+)", text)
    if not found:
        return f"no mismatch reported: {last_line}"
    offset = int(found.group(1))
    if not expect.low <= offset <= expect.high:
        wanted = str(expect.low) if expect.low == expect.high else f"{expect.low}..{expect.high}"
        return f"mismatch at byte {offset}, expected {wanted}"
    return None


def card_problem(case, setup, image):
    """What is wrong with what the card holds afterwards, or None."""
    if case.expect.kind == "success" and setup.stored(0, IMAGE_SIZE) != image:
        return "the card does not hold the image"
    if case.header_stays_zero and setup.stored(0, HEADER_BYTES) != bytes(HEADER_BYTES):
        return "the card's first chunk is not zero"
    return None


def run_case(case, cli, fault_fs, image_path, image, work):
    resources = Resources()
    problems = []
    try:
        setup = CardSetup(fault_fs, work, case.fault, resources, case.card_size)
        outcome = flash(cli, image_path, setup.target())
        seconds = outcome.seconds
        problems += filter(None, [outcome_problem(case.expect, outcome, setup.target(),
                                                  case.card_size),
                                  card_problem(case, setup, image)])
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        problems.append(f"set-up failed: {getattr(error, 'stderr', None) or error}")
        seconds = 0
    finally:
        problems += [f"clean-up: {problem}" for problem in resources.release_all()]
    return problems, seconds


def run_counterfeit_among_genuine(cli, fault_fs, image_path, image, work):
    """One run writing a counterfeit and a genuine card: the counterfeit fails alone."""
    resources = Resources()
    problems = []
    try:
        fake_card = CardSetup(fault_fs, work, ["--real-capacity", m(FAKE_REAL_SIZE)], resources,
                              FAKE_CARD_SIZE)
        genuine = CardSetup(fault_fs, work, [], resources, FAKE_CARD_SIZE)
        outcome = flash(cli, image_path, fake_card.target(), genuine.target())
        if outcome.status != 1:
            problems.append(f"exit {outcome.status} instead of 1: {outcome.output.strip()}")
        lines = outcome.output.splitlines()
        fake_lines = [line for line in lines if line.startswith(fake_card.target() + ": ")]
        expect = Expect.counterfeit(CLEANING, FAKE_REAL_SIZE)
        if not fake_lines or counterfeit_problem(expect, fake_lines[0], fake_card.target(),
                                                 FAKE_CARD_SIZE):
            problems.append(f"the counterfeit card's line: {fake_lines or lines}")
        if not any(line.startswith(genuine.target() + ": OK") for line in lines):
            problems.append(f"the genuine card did not finish: {lines}")
        if genuine.stored(0, IMAGE_SIZE) != image:
            problems.append("the genuine card does not hold the image")
        if fake_card.stored(0, HEADER_BYTES) != bytes(HEADER_BYTES):
            problems.append("the counterfeit card's first chunk is not zero")
    except (RuntimeError, subprocess.CalledProcessError, OSError) as error:
        problems.append(f"set-up failed: {getattr(error, 'stderr', None) or error}")
    finally:
        problems += [f"clean-up: {problem}" for problem in resources.release_all()]
    return problems


def check_machine(fault_fs):
    if os.geteuid() != 0:
        raise Skip("needs root for FUSE mounts and loop devices")
    for module, device in (("fuse", "/dev/fuse"), ("loop", "/dev/loop-control")):
        if not os.path.exists(device) and shutil.which("modprobe"):
            run("modprobe", module, check=False)
        if not os.path.exists(device):
            raise Skip(f"no {device} on this machine")
    libfuse = shutil.which("pkg-config") and run("pkg-config", "--exists", "fuse3",
                                                  check=False).returncode == 0
    if not fault_fs.exists() and not libfuse:
        raise Skip(f"{fault_fs} is not built: libfuse3 is not installed")


def check_mounting(fault_fs, work):
    """Some containers have /dev/fuse but may not mount, or have no free loop device."""
    resources = Resources()
    try:
        CardSetup(fault_fs, work, [], resources)
    except (RuntimeError, subprocess.CalledProcessError) as error:
        log = (Path(work) / "fault_fs.log").read_text(errors="replace").strip()
        raise Skip(f"cannot serve a FUSE card under a loop device here: "
                   f"{getattr(error, 'stderr', None) or error} {log}")
    finally:
        resources.release_all()


def stop(*_):
    """Leaves by way of every clean-up; a second stop does not cut the clean-up short."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(143)


def main(arguments):
    include_known_bugs = "--include-known-bugs" in arguments
    paths = [a for a in arguments if not a.startswith("--")]
    cli = Path(paths[0] if paths else ROOT / "build/gcc/app/varnok-flasher-cli")
    fault_fs = Path(paths[1] if len(paths) > 1 else cli.parents[1] / "tests/fault/varnok_fault_fs")
    sys.stdout.reconfigure(line_buffering=True)
    # A stop from outside still runs every clean-up on the way out.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    with tempfile.TemporaryDirectory(prefix="varnok-fault.") as work:
        try:
            check_machine(fault_fs)
            for program in (cli, fault_fs):
                if not os.access(program, os.X_OK):
                    print(f"FAIL: {program} is not built")
                    return 1
            check_mounting(fault_fs, work)
        except Skip as reason:
            print(f"SKIP: {reason}")
            return 0
        image = pattern_image(IMAGE_SIZE)
        image_path = write_named_image(work, image)
        passed = failed = disabled = 0
        for case in CASES:
            if case.known_bug and not include_known_bugs:
                print(f"DISABLED (known product fault): {case.name}\n    {case.known_bug}")
                disabled += 1
                continue
            problems, seconds = run_case(case, cli, fault_fs, image_path, image, work)
            if problems:
                failed += 1
                print(f"FAIL: {case.name}: " + "; ".join(problems))
            else:
                passed += 1
                print(f"PASS: {case.name} ({seconds:.1f} s)")
        problems = run_counterfeit_among_genuine(cli, fault_fs, image_path, image, work)
        name = "a counterfeit card flashed with a genuine one in one run fails alone"
        if problems:
            failed += 1
            print(f"FAIL: {name}: " + "; ".join(problems))
        else:
            passed += 1
            print(f"PASS: {name}")
        print(f"{passed} passed, {failed} failed, {disabled} disabled")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
