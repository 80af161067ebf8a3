#!/usr/bin/env python3
"""The form's layout in the real window (WebKitGTK) with several cards listed.

Attaches five small loop devices and starts the window program (the test host, reachable by
WebKitWebDriver) as root with loop devices listed. The page's listing is narrowed to the first N
of this test's own loop devices (loop devices of other programs may be attached too), the window
is set to its usual size, or as high as the screen allows, and for each N the test checks that:

- every "Also write to" choice is one short row: its checkbox a small box, its label one line
  beside it;
- for N up to --start-in-view, the progress bar and Start are in view without scrolling.

A screenshot of each case is written to --screenshots (default: the build folder).

usage: window_layout_test.py BUILD_DIR [--cards 2,3,5] [--start-in-view 3] [--screenshots DIR]
       (as root, under xvfb-run)
Skips (exit 0) with the reason when root, loop devices or WebKitWebDriver are missing.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_test import WebDriver, free_port, report, stop_service, wait_for  # noqa: E402

CARD_COUNT = 5
CARD_SIZE = 32 * 1024 * 1024
USUAL_SIZE = (600, 660)
# A row of 13px text beside a 16px box; two lines of text would be well over this.
ROW_HEIGHT_LIMIT = 28
BOX_WIDTH_LIMIT = 24


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(0)


def attach_cards(work, loops):
    for index in range(CARD_COUNT):
        backing = os.path.join(work, f"card{index}.bin")
        with open(backing, "wb") as card:
            card.truncate(CARD_SIZE)
        loop = subprocess.run(["losetup", "-f", "--show", backing], check=True,
                              capture_output=True, text=True).stdout.strip()
        loops.append(loop)
    return [os.path.basename(loop) for loop in loops]


# The host object is the page's only way to the core: wrapping its invoke narrows every later
# listing to the devices in window.__shown.
NARROW_LISTING = """
const host = window.__varnokHost;
if (!host.__narrowed) {
  const invoke = host.invoke.bind(host);
  host.invoke = async (command, args) => {
    const answer = await invoke(command, args);
    return command === 'list_flash_targets' && Array.isArray(answer)
      ? answer.filter((target) => window.__shown.includes(target.device)) : answer;
  };
  host.__narrowed = true;
}
window.__shown = arguments[0];
"""

SIZE_WINDOW = """
const done = arguments[arguments.length - 1];
(async () => {
  const host = window.__varnokHost;
  const [inner, outer, scale, monitor] = await Promise.all(
    [host.innerSize(), host.outerSize(), host.scaleFactor(), host.currentMonitor()]);
  const decorations = (outer.height - inner.height) / scale;
  const room = monitor ? monitor.workArea.height / scale - decorations : arguments[1];
  const height = Math.min(arguments[1], room);
  await host.setSize(arguments[0], height);
  return height;
})().then((height) => done(height), (error) => done('failed: ' + error));
"""

MEASURE = """
const box = (e) => { const r = e.getBoundingClientRect();
  return {top: r.top, bottom: r.bottom, width: r.width, height: r.height}; };
window.scrollTo(0, 0);
const rows = [...document.querySelectorAll('.more-card')].map((row) => ({
  row: box(row), check: box(row.querySelector('input')), label: box(row.querySelector('span')),
  text: row.textContent}));
return {rows, viewport: window.innerHeight, options: document.querySelectorAll('#target option').length,
  start: box(document.querySelector('#flash-action')),
  progress: box(document.querySelector('.progress-track')),
  page: document.documentElement.scrollHeight};
"""


def layout_problems(layout, count, start_in_view):
    problems = []
    for row in layout["rows"]:
        if row["row"]["height"] > ROW_HEIGHT_LIMIT:
            problems.append(f"the row of {row['text']!r} is {row['row']['height']:.0f}px high")
        if row["check"]["width"] > BOX_WIDTH_LIMIT:
            problems.append(f"the checkbox of {row['text']!r} is {row['check']['width']:.0f}px wide")
        if row["label"]["width"] < row["row"]["width"] / 2:
            problems.append(f"the label of {row['text']!r} is squeezed to "
                            f"{row['label']['width']:.0f}px of {row['row']['width']:.0f}px")
    if start_in_view:
        for name in ("progress", "start"):
            if layout[name]["bottom"] > layout["viewport"]:
                problems.append(f"{name} ends at {layout[name]['bottom']:.0f}px, below the "
                                f"{layout['viewport']}px the window shows")
    return [f"{count} cards listed: {problem}" for problem in problems]


def sized_layout(driver, height, count):
    """The layout once the window is `height` high and lists `count` cards, else None. The page
    fits the window to its form once after loading, so the size is set again until it holds."""
    layout = driver.run(MEASURE)
    if abs(layout["viewport"] - height) > 1:
        driver.request("POST", driver.path("/execute/async"),
                       {"script": SIZE_WINDOW, "args": [USUAL_SIZE[0], height]})
        return None
    return layout if layout["options"] == count and len(layout["rows"]) == count - 1 else None


def check_cases(driver, devices, counts, start_in_view, screenshots):
    failures = []
    height = driver.request("POST", driver.path("/execute/async"),
                            {"script": SIZE_WINDOW, "args": list(USUAL_SIZE)})
    if not isinstance(height, (int, float)):
        return [f"the window could not be sized: {height}"]
    for count in counts:
        driver.request("POST", driver.path("/execute/sync"),
                       {"script": NARROW_LISTING, "args": [devices[:count]]})
        # The listing refreshes every two seconds; the selected card is one of these.
        layout = wait_for(lambda: sized_layout(driver, height, count), 20,
                          f"the page to list {count} cards in a window {height:.0f}px high")
        path = os.path.join(screenshots, f"window-layout-{count}-cards.png")
        with open(path, "wb") as out:
            out.write(driver.screenshot())
        print(f"{count} cards: {len(layout['rows'])} extra rows, page {layout['page']}px high in a "
              f"{layout['viewport']}px window, Start ends at {layout['start']['bottom']:.0f}px; "
              f"screenshot {path}")
        failures += layout_problems(layout, count, count <= start_in_view)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--cards", default="2,3,5")
    parser.add_argument("--start-in-view", type=int, default=3)
    parser.add_argument("--screenshots")
    options = parser.parse_args()
    counts = [int(count) for count in options.cards.split(",")]
    binary = os.path.abspath(os.path.join(options.build_dir, "tests/host/varnok-flasher-testhost"))
    screenshots = options.screenshots or options.build_dir
    if os.geteuid() != 0:
        skip("needs root to attach loop devices")
    if not os.path.exists("/dev/loop-control") or shutil.which("losetup") is None:
        skip("no loop devices on this machine")
    if shutil.which("WebKitWebDriver") is None:
        skip("needs WebKitWebDriver")
    if not os.environ.get("DISPLAY"):
        sys.exit("window_layout_test.py: no X display; run it under xvfb-run")
    if not os.access(binary, os.X_OK):
        sys.exit(f"window_layout_test.py: {binary} is not built")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="varnok-window-layout-")
    loops, service, driver, failures = [], None, None, []
    try:
        devices = attach_cards(work, loops)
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
        driver.run(f"localStorage.setItem('varnok.lastTargetDevice', {json.dumps(devices[0])});"
                   "location.reload();")
        wait_for(lambda: driver.run("return !!document.querySelector('.app-shell')"), 30,
                 "the form again")
        failures += check_cases(driver, devices, counts, options.start_in_view, screenshots)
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
    report(failures, f"every card choice is one row with {options.cards} cards listed, and Start "
                     f"is in view with up to {options.start_in_view}")


if __name__ == "__main__":
    main()
