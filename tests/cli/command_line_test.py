#!/usr/bin/env python3
"""Both programs answer --help, -h and --version on standard output with exit code 0, without a
display, and still refuse an unknown option.

usage: command_line_test.py WINDOW_PROGRAM CLI_PROGRAM VERSION
"""
import os
import subprocess
import sys


def run(program, *arguments):
    # No display at all: the answers must come before the window system is opened.
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
    return subprocess.run([program, *arguments], capture_output=True, text=True, timeout=30,
                          env=environment)


def main():
    window, cli, version = sys.argv[1:4]
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    for program in (window, cli):
        name = os.path.basename(program)
        for option in ("--help", "-h"):
            answer = run(program, option)
            expect(answer.returncode == 0, f"{name} {option}: exit code {answer.returncode}")
            expect(answer.stdout.startswith(f"usage: {name} "),
                   f"{name} {option}: standard output {answer.stdout!r}")
            expect("--version" in answer.stdout, f"{name} {option}: usage without --version")
            expect(answer.stderr == "", f"{name} {option}: standard error {answer.stderr!r}")
        answer = run(program, "--version")
        expect(answer.returncode == 0, f"{name} --version: exit code {answer.returncode}")
        expect(answer.stdout == f"{name} {version}\n",
               f"{name} --version: standard output {answer.stdout!r}")
        expect(answer.stderr == "", f"{name} --version: standard error {answer.stderr!r}")

    answer = run(cli, "--colour")
    expect(answer.returncode == 2, f"unknown option: exit code {answer.returncode}")
    expect(answer.stdout == "", f"unknown option: standard output {answer.stdout!r}")
    expect("unknown option --colour" in answer.stderr and "usage:" in answer.stderr,
           f"unknown option: standard error {answer.stderr!r}")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
