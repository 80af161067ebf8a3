#!/usr/bin/env python3
"""The window as an ordinary user, flashing through the card writer (run by flash_through_polkit.sh).

Starts the window program (the test host, which has the real command wiring and accepts
WebKitWebDriver) as the calling user, selects the image and the loop device through the page's
remembered choices, answers the confirmation, presses Start and waits for "Flash completed.".
Then every process of the window program must be this user's: no copy of it runs as root.

usage: polkit_window.py WINDOW_BINARY IMAGE TARGET   (under xvfb-run, as the user)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from window_test import WebDriver, free_port, report, stop_service, wait_for  # noqa: E402


def processes_of(binary):
    """(pid, real uid, effective uid) of every process running `binary`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") != binary:
                continue
            with open(f"/proc/{entry}/status") as status:
                uids = next(line for line in status if line.startswith("Uid:")).split()
            found.append((int(entry), int(uids[1]), int(uids[2])))
        except (OSError, StopIteration):
            continue
    return found


def text_of(driver, selector):
    return driver.run(f"const e = document.querySelector({json.dumps(selector)});"
                      "return e ? e.textContent : null;")


def main():
    binary, image, target = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    profile = tempfile.mkdtemp(prefix="varnok-polkit-window-")
    environment = dict(os.environ, XDG_DATA_HOME=os.path.join(profile, "data"),
                       XDG_CACHE_HOME=os.path.join(profile, "cache"),
                       XDG_CONFIG_HOME=os.path.join(profile, "config"))
    port = free_port()
    service = subprocess.Popen([shutil.which("WebKitWebDriver"), f"--port={port}"],
                               env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    failures = []
    try:
        wait_for(lambda: driver.request("GET", "/status", timeout=2) is not None, 20,
                 "WebKitWebDriver")
        driver.start(binary, [])
        wait_for(lambda: driver.run("return !!document.querySelector('.app-shell')"), 30, "the form")
        choices = {"varnok.lastImagePath": image, "varnok.lastImageSource": "__CUSTOM_IMAGE__",
                   "varnok.lastTargetDevice": target, "varnok.lastWifiSelectedOption": "__HOTSPOT__"}
        driver.run(f"Object.entries({json.dumps(choices)}).forEach(([k, v]) => "
                   "localStorage.setItem(k, v)); location.reload();")
        wait_for(lambda: driver.run("return document.querySelector('#target')?.value") == target,
                 30, f"the page to list and select {target}")
        # The confirmation is a native dialog the driver cannot reach; the page's own answer
        # stands in for the user's click.
        driver.run("window.__varnokHost.confirm = async () => true;"
                   "document.querySelector('#flash-action').click();")
        status = wait_for(lambda: (text_of(driver, ".status-line") or "").startswith(
            ("Flash completed.", "Flashing failed.", "Administrator")) and
            text_of(driver, ".status-line"), 180, "the flash to end")
        if not status.startswith("Flash completed."):
            failures.append(f"the flash ended with: {status} {text_of(driver, '.result-dialog')}")
        windows = processes_of(binary)
        if not windows:
            failures.append("no window process found")
        for pid, real, effective in windows:
            if real != os.getuid() or effective != os.getuid():
                failures.append(f"process {pid} of the window runs as {real}/{effective}")
    except Exception as error:  # the session itself failed
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        driver.stop()
        stop_service(service)
        shutil.rmtree(profile, ignore_errors=True)
    report(failures, "the window flashed through the writer and stayed the user's own process")


if __name__ == "__main__":
    main()
