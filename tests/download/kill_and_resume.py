#!/usr/bin/env python3
"""Kill and resume: the real CLI downloads a catalogue image from a loopback server and is killed
with SIGKILL at many moments, each time started again. Whatever a kill leaves must either resume
or already be the finished image: after every kill the partial file holds a prefix of the image
and a final file, if any, is the whole image; every cycle ends with the byte-exact image and no
partial file.

Three kinds of kill:
  - at pseudo-random points of the transfer (a fixed schedule of image offsets);
  - after the last byte reached the partial file but before the rename: the server holds the end
    of its response back after the last byte, so the state is reached every time;
  - the moment the partial file reaches full length, with nothing held back, which lands in the
    final sync and rename when it can.

Usage: kill_and_resume.py path/to/varnok-flasher-cli path/to/varnok_test_image_server
"""

import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

IMAGE_SIZE = 12 * 1024 * 1024
VERSION = "9.9.9"
SCATTERED_CYCLES = 3
END_KILLS = 4
RACE_KILLS = 6
RUN_TIME_LIMIT = 60


class Failure(Exception):
    pass


class Server:
    def __init__(self, binary, image_path):
        self.process = subprocess.Popen(
            [binary, image_path, VERSION], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise Failure("the image server did not start")
        self.base = f"http://127.0.0.1:{line[1]}"

    def control(self, rate=0, hold_end_ms=0):
        url = f"{self.base}/control?rate={rate}&hold_end_ms={hold_end_ms}"
        urllib.request.urlopen(url, timeout=10).read()

    def range_refusals(self):
        text = urllib.request.urlopen(f"{self.base}/stats", timeout=10).read().decode()
        return int(text.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Cache:
    def __init__(self, folder, image):
        self.folder = folder
        self.image = image
        digest = hashlib.sha256(image).hexdigest()[:16]
        self.plain_name = f"varnok-{VERSION}-{digest}.img"
        self.blocker = None
        self.use_name(self.plain_name)

    def use_name(self, name):
        self.name = name
        self.final = os.path.join(self.folder, name)
        self.part = self.final + ".part"

    def clear(self, blocked=False):
        """Empties the cache; `blocked` puts an unusable file under the image's name, so that
        the download goes to the first numbered name instead, call after call."""
        for entry in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, entry))
        self.blocker = None
        self.use_name(self.plain_name)
        if blocked:
            self.blocker = self.plain_name
            open(os.path.join(self.folder, self.blocker), "wb").close()
            self.use_name(self.plain_name.replace(".img", "-2.img"))

    def expected_names(self):
        return {self.name, self.name + ".part"} | ({self.blocker} if self.blocker else set())

    def read(self, path):
        with open(path, "rb") as file:
            return file.read()

    def part_length(self):
        try:
            return os.stat(self.part).st_size
        except FileNotFoundError:
            return -1

    def check_after_kill(self, label):
        """What a kill may leave: a prefix of the image in the partial file, or the whole image
        under the final name with no partial file beside it."""
        others = set(os.listdir(self.folder)) - self.expected_names()
        if others:
            raise Failure(f"{label}: unexpected files {sorted(others)}")
        if os.path.exists(self.final):
            if self.read(self.final) != self.image:
                raise Failure(f"{label}: the final file is not the image")
            if os.path.exists(self.part):
                raise Failure(f"{label}: a partial file beside the final file")
            return "final"
        if os.path.exists(self.part):
            held = self.read(self.part)
            if held != self.image[:len(held)]:
                raise Failure(f"{label}: the partial file is not a prefix of the image")
            return "complete part" if len(held) == len(self.image) else "partial"
        return "nothing"

    def check_finished(self, label):
        if set(os.listdir(self.folder)) != self.expected_names() - {self.name + ".part"}:
            raise Failure(f"{label}: cache holds {sorted(os.listdir(self.folder))}")
        if self.read(self.final) != self.image:
            raise Failure(f"{label}: the finished image differs from the server's")
        if self.blocker and os.path.getsize(os.path.join(self.folder, self.blocker)) != 0:
            raise Failure(f"{label}: the file that blocked the image's name was changed")


class Downloader:
    def __init__(self, cli, server, environment, log):
        self.command = [cli, "--catalogue-base", server.base, "download", VERSION]
        self.environment = environment
        self.log = log

    def start(self):
        return subprocess.Popen(self.command, env=self.environment, stdin=subprocess.DEVNULL,
                                stdout=self.log, stderr=self.log)

    def kill(self, process):
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=RUN_TIME_LIMIT)

    def run_to_end(self, label):
        process = self.start()
        try:
            code = process.wait(timeout=RUN_TIME_LIMIT)
        except subprocess.TimeoutExpired:
            self.kill(process)
            raise Failure(f"{label}: the download did not end")
        if code != 0:
            raise Failure(f"{label}: the download failed (exit {code}); see the log")


def scattered_kills(cache, server, downloader, tally):
    """Kills at pseudo-random moments of slowed transfers until a run is left to finish. The
    middle cycle downloads to a numbered name, which every resumed call must choose again."""
    schedule = random.Random(22)
    server.control(rate=24 * 1024 * 1024)
    for cycle in range(SCATTERED_CYCLES):
        label = f"cycle {cycle}"
        cache.clear(blocked=cycle == 1)
        state = "nothing"
        for kill in range(8):
            held = max(cache.part_length(), 0)
            process = downloader.start()
            if kill == 0:
                # Early: while the program starts, fetches the catalogue, opens the file.
                time.sleep(schedule.uniform(0.0, 0.1))
            else:
                # Somewhere in the rest of the image, whatever the machine's load.
                target = held + schedule.uniform(0.0, 1.0) * (len(cache.image) - held)
                wait_for_part_length(cache, process, target)
            downloader.kill(process)
            state = cache.check_after_kill(f"{label} kill {kill}")
            tally[state] = tally.get(state, 0) + 1
            if state == "final":
                break
        # A finished numbered file is not looked for again: another call would download anew.
        if state != "final":
            downloader.run_to_end(label)
        cache.check_finished(label)


def wait_for_part_length(cache, process, length):
    """Waits until the partial file holds `length` bytes, or the download has ended."""
    deadline = time.monotonic() + RUN_TIME_LIMIT
    while cache.part_length() < length and process.poll() is None:
        if time.monotonic() > deadline:
            raise Failure(f"the partial file never reached {length} bytes")
        time.sleep(0.001)


def wait_for_whole_part(cache, process, label):
    wait_for_part_length(cache, process, len(cache.image))
    if process.poll() is not None:
        raise Failure(f"{label}: the download ended before its partial file was complete")


def kills_after_the_last_byte(cache, server, downloader, tally):
    """The partial file holds every byte and the download is still running: a kill there must
    not leave a download that can never finish. Half of the kills happen while a foreign file
    holds the image's name, so the next call must choose the same numbered name again."""
    refusals_before = server.range_refusals()
    for kill in range(END_KILLS):
        label = f"end kill {kill}"
        cache.clear(blocked=kill % 2 == 1)
        server.control(rate=48 * 1024 * 1024, hold_end_ms=2000)
        process = downloader.start()
        wait_for_whole_part(cache, process, label)
        downloader.kill(process)
        if cache.check_after_kill(label) != "complete part":
            raise Failure(f"{label}: the kill did not land between the last byte and the rename")
        tally["complete part"] = tally.get("complete part", 0) + 1
        server.control()
        downloader.run_to_end(label)
        cache.check_finished(label)
    if server.range_refusals() - refusals_before != END_KILLS:
        raise Failure("the resumed downloads did not each meet the server's range refusal")


def kills_racing_the_rename(cache, server, downloader, tally):
    """Kills the moment the last byte is in, while the download syncs and renames."""
    server.control()
    for kill in range(RACE_KILLS):
        label = f"race kill {kill}"
        cache.clear()
        process = downloader.start()
        while cache.part_length() < len(cache.image) and not os.path.exists(cache.final):
            if process.poll() is not None:
                break
        downloader.kill(process)
        state = cache.check_after_kill(label)
        tally[state] = tally.get(state, 0) + 1
        downloader.run_to_end(label)
        cache.check_finished(label)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    cli, server_binary = sys.argv[1], sys.argv[2]
    for program in (cli, server_binary):
        if not os.access(program, os.X_OK):
            print(f"FAIL: {program} is not built", file=sys.stderr)
            return 1
    work = tempfile.mkdtemp(prefix="varnok-kill-and-resume-")
    server = None
    started = time.monotonic()
    try:
        home = os.path.join(work, "home")
        config = os.path.join(work, "config")
        downloads = os.path.join(home, "Downloads")
        os.makedirs(downloads)
        os.makedirs(config)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as dirs:
            dirs.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        image = random.Random(18).randbytes(IMAGE_SIZE)
        site = os.path.join(work, "site")
        os.makedirs(site)
        cache = Cache(downloads, image)
        image_path = os.path.join(site, cache.name)
        with open(image_path, "wb") as file:
            file.write(image)

        server = Server(server_binary, image_path)
        environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config)
        tally = {}
        with open(os.path.join(work, "cli.log"), "w") as log:
            downloader = Downloader(os.path.abspath(cli), server, environment, log)
            scattered_kills(cache, server, downloader, tally)
            kills_after_the_last_byte(cache, server, downloader, tally)
            kills_racing_the_rename(cache, server, downloader, tally)
        states = ", ".join(f"{state}: {count}" for state, count in sorted(tally.items()))
        print(f"PASS: {sum(tally.values())} kills ({states}), every download finished "
              f"byte-exact in {time.monotonic() - started:.1f} s")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        log_path = os.path.join(work, "cli.log")
        if os.path.exists(log_path):
            with open(log_path) as log:
                sys.stderr.write(log.read()[-4000:])
        return 1
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
