#!/usr/bin/env python3
"""The card writer, the program that runs as root, against request lines no front end sends: each
gets one {"error": ...} line and exit code 1, and the writer leaves nothing behind in /run.

Each run has a /run of its own (a private mount namespace with a fresh tmpfs there), so what the
writer leaves behind is all that is in it afterwards. Needs root and unshare; skips (77) otherwise.

usage: writer_input_test.py WRITER
"""
import hashlib
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile

SKIP = 77
# Only for a writer that never answers: the test fails rather than hangs.
NO_ANSWER = 60


def close(process):
    if process.stdin is not None:
        try:
            process.stdin.close()
        except BrokenPipeError:
            pass
        process.stdin = None


def run_writer(writer, data, close_input=True):
    """(exit code, output lines, what /run holds after) for one writer fed `data`."""
    script = ('mount -t tmpfs varnok-writer-test /run || exit 99; "$0"; code=$?; '
              'echo "exit=$code" >&2; ls -A /run >&2')
    process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                script, writer], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                               start_new_session=True)
    try:
        process.stdin.write(data)
        process.stdin.flush()
    except BrokenPipeError:  # the writer stopped reading: what it answers tells why
        pass
    if close_input:
        close(process)
    # With the input left open, the writer must answer without waiting for its end.
    lines = []
    while not lines or not answered(lines[-1]):
        if not select.select([process.stdout], [], [], NO_ANSWER)[0]:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return None, lines + ["no answer in %d s" % NO_ANSWER], []
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.decode("utf-8"))
    close(process)
    out, err = process.communicate(timeout=NO_ANSWER)
    lines = [text for text in "".join(lines + [out.decode("utf-8")]).splitlines() if text]
    report = err.decode("utf-8", "replace").splitlines()
    code = next((int(text[5:]) for text in report if text.startswith("exit=")), None)
    left = [text for text in report[report.index(f"exit={code}") + 1:]] if code is not None else []
    return code, lines, left


def answered(line):
    return "error" in parsed(line) or "result" in parsed(line)


def parsed(line):
    try:
        answer = json.loads(line)
    except ValueError:
        return {}
    return answer if isinstance(answer, dict) else {}


def main():
    writer = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare")
        sys.exit(SKIP)
    folder = tempfile.mkdtemp(prefix="varnok-writer-input-")
    try:
        content = b"\0" * 4096
        image = os.path.join(folder, f"varnok-1.0-{hashlib.sha256(content).hexdigest()[:16]}.img")
        with open(image, "wb") as file:
            file.write(content)
        flash = b'{"command":"start_flash","args":{"request":{"imagePath":"'
        end = b'"}}}\n'
        deep = 400_000
        nested = flash + image.encode() + b'","x":'
        cases = [
            ("invalid UTF-8 in a value", flash + b"/tmp/x\xff.img" + end, True, "not UTF-8 text"),
            ("invalid UTF-8 in a key", b'{"comm\xc3(and":1}\n', True, "not UTF-8 text"),
            ("a NUL byte", flash + b"/tmp/a\0b.img" + end, True, "NUL byte"),
            ("400,000 nested brackets",
             nested + b"[" * deep + b"]" * deep + b"}}}\n", True, "longer than 65536 bytes"),
            ("30,000 nested brackets",
             nested + b"[" * 30_000 + b"]" * 30_000 + b"}}}\n", True, "nest deeper than 16 levels"),
            ("a line that never ends", b"a" * (200 * 1024), False, "longer than 65536 bytes"),
            ("a flash of a card that is not there",
             flash + image.encode() + b'","targetDevice":"sdzz","ssid":"","password":"' + end,
             False, "selected SD card is no longer available"),
        ]
        failures = []
        for name, data, close_input, expected in cases:
            code, lines, left = run_writer(writer, data, close_input)
            errors = [answer["error"] for answer in map(parsed, lines) if "error" in answer]
            if code != 1 or len(errors) != 1 or expected not in errors[0] or left:
                failures.append(f"{name}: exit {code}, answers {lines[-3:]}, left in /run {left}")
        for failure in failures:
            print("FAIL:", failure)
        print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
        sys.exit(1 if failures else 0)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
