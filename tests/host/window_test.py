#!/usr/bin/env python3
"""Drives the real window through WebKitWebDriver under the current X display.

Starts build/.../tests/host/varnok-flasher-testhost through the driver, waits until the page has
replaced its boot splash with the form, takes a screenshot and checks that it is not blank, then
uses window.__varnokHost the way the page does: commands through the dispatcher, events,
window operations, and requests the host must refuse.

Last, starts the shipped varnok-flasher and waits for its page to title the window.

usage: window_test.py BUILD_DIR [--with-reset] [--screenshot PATH]
Needs only the Python standard library, WebKitWebDriver and an X display (run under xvfb-run).
"""

import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

FLASH_REQUEST = {
    "request": {"imagePath": "/nonexistent/varnok.img", "targetDevice": "loop0", "ssid": "",
                "password": ""}
}
MINIMUM = (420, 520)
INITIAL = (600, 660)


class WebDriver:
    """The few WebDriver endpoints the test needs, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.read().decode(errors='replace')}")

    def start(self, binary, args):
        capabilities = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.request("POST", "/session", capabilities)
        self.session = value["sessionId"]
        self.request("POST", self.path("/timeouts"), {"script": 20000})

    def path(self, suffix):
        return f"/session/{self.session}{suffix}"

    def run(self, script):
        return self.request("POST", self.path("/execute/sync"), {"script": script, "args": []})

    def run_async(self, body):
        """Runs an async function body in the page; returns its value or raises its failure."""
        script = ("const done = arguments[arguments.length - 1];\n"
                  "(async () => {\n" + body + "\n})().then(\n"
                  "  (value) => done({ok: true, value}),\n"
                  "  (error) => done({ok: false, error: String(error)}));")
        outcome = self.request("POST", self.path("/execute/async"), {"script": script, "args": []})
        if not outcome["ok"]:
            raise RuntimeError(outcome["error"])
        return outcome["value"]

    def screenshot(self):
        return base64.b64decode(self.request("GET", self.path("/screenshot")))

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self.path(""), timeout=20)
            except Exception:  # the window may already be gone
                pass
            self.session = None


def stop_service(service):
    """Ends WebKitWebDriver, which started the window."""
    service.terminate()
    try:
        service.wait(timeout=10)
    except subprocess.TimeoutExpired:
        service.kill()


def report(failures, success):
    """Prints each failure, or `success` when there is none, and exits accordingly."""
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"PASS: {success}")
    sys.exit(1 if failures else 0)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except (RuntimeError, OSError) as error:
            last = error
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what} (last: {last})")


def png_pixels(png):
    """Decodes an 8-bit RGB or RGBA PNG into (width, height, rows of pixel tuples)."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position, idat = 8, b""
    while position < len(png):
        length, kind = struct.unpack(">I4s", png[position:position + 8])
        data = png[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", data[:10])
        elif kind == b"IDAT":
            idat += data
        position += 12 + length
    if depth != 8 or colour not in (2, 6):
        raise ValueError(f"unexpected PNG form: depth {depth}, colour type {colour}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            upper_left = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xFF
            elif kind == 2:
                row[x] = (row[x] + up) & 0xFF
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - upper_left
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - upper_left)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else upper_left)
                row[x] = (row[x] + predictor) & 0xFF
        rows.append([tuple(row[i:i + 3]) for i in range(0, stride, channels)])
        previous = row
    return width, height, rows


def blank_report(png):
    """None when the picture shows something; otherwise why it counts as blank."""
    width, height, rows = png_pixels(png)
    counts = {}
    for row in rows:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    background = max(counts.values())
    drawn = width * height - background
    if len(counts) < 8 or drawn < width * height // 200:
        return f"{len(counts)} colours, {drawn} of {width * height} pixels off the background"
    return None


class Checks:
    def __init__(self):
        self.passed, self.failed = 0, 0

    def check(self, name, condition, detail=""):
        if condition:
            self.passed += 1
            print(f"ok   {name}")
        else:
            self.failed += 1
            print(f"FAIL {name}: {detail}")

    def attempt(self, name, action, counts=True):
        """Runs `action`; counts as one check unless `counts` is false (a group of checks)."""
        try:
            action()
        except Exception as error:  # one failing check must not hide the others
            self.check(name, False, f"{type(error).__name__}: {error}")
            return
        if counts:
            self.check(name, True)


def expect_rejection(driver, invoke_call):
    return driver.run_async(
        f"try {{ await {invoke_call}; return null; }} catch (error) {{ return error; }}")


def test_page_renders(driver, checks, screenshot_path):
    wait_for(lambda: driver.run(
        "return document.getElementById('boot-splash') === null && "
        "document.getElementById('root').childElementCount > 0;"), 30,
        "the page to replace its splash with the form")
    checks.check("splash removed and form rendered", True)
    location = driver.run("return location.href;")
    checks.check("page served from the page scheme", location.startswith("varnok://app/"),
                 location)
    # The snapshot can precede the first painted frame on a busy machine, so allow a few tries.
    problem = None
    for _ in range(20):
        png = driver.screenshot()
        problem = blank_report(png)
        if problem is None:
            break
        time.sleep(0.5)
    if screenshot_path:
        with open(screenshot_path, "wb") as out:
            out.write(png)
    checks.check("screenshot is not blank", problem is None, problem)


def test_commands(driver, checks, with_reset):
    version = driver.run_async("return await window.__varnokHost.appVersion();")
    checks.check("appVersion is 1.2.1", version == "1.2.1", version)
    reset = driver.run_async(
        "return await window.__varnokHost.invoke('should_reset_preferences');")
    checks.check("should_reset_preferences follows --reset", reset is with_reset, reset)
    targets = driver.run_async("""
        try { return {ok: true, value: await window.__varnokHost.invoke('list_flash_targets')}; }
        catch (error) { return {ok: false, value: error}; }""")
    answered = (targets["ok"] and isinstance(targets["value"], list) and
                all("device" in target for target in targets["value"])) or (
        not targets["ok"] and isinstance(targets["value"], str) and
        "list_flash_targets" in targets["value"])
    checks.check("list_flash_targets answers through a worker", answered, targets)
    if targets["ok"] and os.environ.get("VARNOK_LIST_LOOP_DEVICES"):
        checks.check("a loop device is listed",
                     any("loop" in t["device"] for t in targets["value"]), targets)
    unknown = expect_rejection(driver, "window.__varnokHost.invoke('format_disk')")
    checks.check("unknown command rejected", unknown == "command format_disk not found", unknown)
    invalid = expect_rejection(
        driver, "window.__varnokHost.invoke('start_flash', {request: {imagePath: 1}})")
    checks.check("invalid argument rejected before work",
                 isinstance(invalid, str) and
                 invalid.startswith("invalid args `request` for command `start_flash`"), invalid)
    canceled = driver.run_async("return await window.__varnokHost.invoke('cancel_download');")
    checks.check("inline cancel_download answers null", canceled is None, canceled)


def test_events(driver, checks):
    outcome = driver.run_async(f"""
        const host = window.__varnokHost;
        const first = [], second = [];
        const stopFirst = await host.listen('flash-progress', (p) => first.push(p));
        let stopSecond = null;
        stopSecond = await host.listen('flash-progress', (p) => {{
          second.push(p);
          stopSecond();
        }});
        const result = await host.invoke('start_flash', {json.dumps(FLASH_REQUEST)});
        stopFirst();
        return {{result, first, second: second.length}};""")
    checks.check("long command answers its result",
                 outcome["result"] == {"wifiFilePath": None, "hotspotMode": True}, outcome["result"])
    events = outcome["first"]
    checks.check("events arrive before the answer, in order",
                 len(events) == 41 and events[0]["phase"] == "prepare" and
                 [e["percent"] for e in events[1:]] == sorted(e["percent"] for e in events[1:]) and
                 events[-1]["percent"] == 100,
                 f"{len(events)} events, last {events[-1] if events else None}")
    checks.check("each listener is called; unlisten stops delivery", outcome["second"] == 1,
                 outcome["second"])

    cancel = driver.run_async(f"""
        const host = window.__varnokHost;
        let firstEvent;
        const started = new Promise((resolve) => {{ firstEvent = resolve; }});
        const stop = await host.listen('flash-progress', (p) => firstEvent(p));
        const flash = host.invoke('start_flash', {json.dumps(FLASH_REQUEST)})
            .then((value) => ({{ok: true, value}}), (error) => ({{ok: false, value: error}}));
        await started;
        const answer = await host.invoke('cancel_flash');
        const outcome = await flash;
        stop();
        return {{answer, outcome}};""")
    checks.check("cancel_flash stops a running flash",
                 cancel == {"answer": None,
                            "outcome": {"ok": False, "value": "Flashing canceled by user."}},
                 cancel)


def test_window(driver, checks):
    facts = driver.run_async("""
        const host = window.__varnokHost;
        return {scale: await host.scaleFactor(), inner: await host.innerSize(),
                outer: await host.outerSize(), monitor: await host.currentMonitor()};""")
    scale = facts["scale"]
    area = facts["monitor"]["workArea"]
    expected = tuple(max(min(initial, side // scale), minimum) * scale for initial, side, minimum
                     in zip(INITIAL, (area["width"], area["height"]), MINIMUM))
    inner = (facts["inner"]["width"], facts["inner"]["height"])
    # The stand-in page leaves the window as it opened; the interface fits the window's height
    # to its form after loading, within the minimum and the work area.
    stand_in = driver.run("return document.getElementById('host-status') !== null;")
    if stand_in:
        opened_right = inner == expected
    else:
        opened_right = (inner[0] == expected[0] and
                        MINIMUM[1] * scale <= inner[1] <= max(area["height"], MINIMUM[1] * scale))
    checks.check("window opens at 600 x 660 limited to the work area", opened_right,
                 f"inner {inner}, expected {expected}, work area {area}")
    checks.check("outer size holds the inner size",
                 facts["outer"]["width"] >= inner[0] and facts["outer"]["height"] >= inner[1],
                 facts["outer"])

    def inner_becomes(width, height):
        driver.run_async(f"await window.__varnokHost.setSize({width}, {height});")
        target = {"width": width * scale, "height": height * scale}
        return wait_for(lambda: driver.run_async(
            "return await window.__varnokHost.innerSize();") == target, 5, f"inner {target}")

    checks.attempt("setSize changes the inner size", lambda: inner_becomes(500, 560))
    checks.attempt("setSize stops at the minimum", lambda: (
        driver.run_async("await window.__varnokHost.setSize(100, 100);"),
        wait_for(lambda: driver.run_async("return await window.__varnokHost.innerSize();") ==
                 {"width": MINIMUM[0] * scale, "height": MINIMUM[1] * scale}, 5, "minimum")))
    bad = expect_rejection(driver, "window.__varnokHost.setSize(-1, 600)")
    checks.check("setSize refuses a negative size",
                 bad == "the window size must be positive and finite", bad)

    title = "Varnok Flasher title check"
    driver.run_async(f"await window.__varnokHost.setTitle({json.dumps(title)});")
    if shutil.which("xprop"):
        found = subprocess.run(["xprop", "-name", title, "WM_NAME"], capture_output=True, text=True)
        checks.check("setTitle changes the native title", title in found.stdout,
                     found.stderr.strip())


def test_refusals(driver, checks):
    # A message that does not come through the main frame's host script (as a frame's script
    # would post it, without the token only that script knows) gets no answer. The host answers
    # in order, so by the time a later call through the host script is answered, an answer to
    # the first one would have come.
    unanswered = driver.run_async("""
        const receive = window.__varnokHostReceive;
        const original = receive.reply;
        let answered = false;
        receive.reply = (id, ok, value) => id === 9001 ? (answered = true)
                                                       : original.call(receive, id, ok, value);
        window.webkit.messageHandlers.varnokHost.postMessage(
            JSON.stringify({id: 9001, op: 'appVersion'}));
        const version = await window.__varnokHost.appVersion();
        receive.reply = original;
        return [answered, typeof version];""")
    checks.check("a message without the main frame's token is not answered",
                 unanswered == [False, "string"], unanswered)
    # The page's policy lets only its own files run: an inline script runs, if at all, as it is
    # inserted, and an inline style applies as it is inserted.
    inline = driver.run("""
        const script = document.createElement('script');
        script.textContent = 'window.__varnokInlineRan = true;';
        document.body.append(script);
        script.remove();
        const style = document.createElement('style');
        style.textContent = 'body { outline: 7px solid rgb(1, 2, 3) !important; }';
        document.head.append(style);
        const outline = getComputedStyle(document.body).outlineWidth;
        style.remove();
        return [window.__varnokInlineRan === true, outline];""")
    checks.check("the page's Content-Security-Policy stops inline scripts and styles",
                 inline is not None and inline[0] is False and inline[1] != "7px", inline)
    for target in ("data:text/html,<p>elsewhere</p>", "http://127.0.0.1:9/"):
        driver.run(f"location.href = {json.dumps(target)}; return null;")
        time.sleep(1.0)
        where = driver.run("return [location.href, typeof window.__varnokHost];")
        checks.check(f"web view stays on the page instead of {target.split(':')[0]}",
                     where[0].startswith("varnok://app/") and where[1] == "object", where)
    framed = driver.run_async("""
        const frame = document.createElement('iframe');
        frame.src = 'data:text/html,<p>framed</p>';
        document.body.append(frame);
        await new Promise((resolve) => setTimeout(resolve, 1000));
        let shown;
        try { shown = frame.contentDocument ? frame.contentDocument.body.textContent : 'blocked'; }
        catch (error) { shown = 'blocked'; }
        frame.remove();
        return shown;""")
    checks.check("foreign documents are not framed", framed != "framed", framed)


def test_link_clicks(driver, checks):
    """Which clicks the host script hands to the system: the messages it posts are watched, so no
    handler is started."""
    cases = [
        # href, target, modifier keys, handed to the system
        ("https://varnok.io/help", "_blank", {}, True),
        ("mailto:help@varnok.io", "", {"ctrlKey": True}, True),
        ("tel:+441234", "", {"shiftKey": True}, True),
        ("https://varnok.io/help", "", {}, False),
        ("https://varnok.io/help", "_blank", {"metaKey": True}, False),
        ("https://varnok.io/help", "_blank", {"altKey": True}, False),
        ("https://varnok.io/help", "_blank", {"button": 1}, False),
        ("file:///etc/passwd", "_blank", {}, False),
    ]
    opened = driver.run_async(f"""
        const channel = window.webkit.messageHandlers.varnokHost;
        const posted = [];
        const original = channel.postMessage;
        // Past the main frame's token, which leads every message of the host script.
        channel.postMessage = (message) => posted.push(JSON.parse(message.slice(message.indexOf('{{'))));
        const results = [];
        try {{
          for (const [href, target, keys] of {json.dumps([c[:3] for c in cases])}) {{
            const link = document.createElement('a');
            link.href = href;
            link.target = target;
            link.textContent = 'link';
            document.body.append(link);
            posted.length = 0;
            const click = new MouseEvent('click', Object.assign(
                {{bubbles: true, cancelable: true, button: 0}}, keys));
            const followed = link.dispatchEvent(click);
            link.remove();
            const asked = posted.filter((m) => m.op === 'openLink').map((m) => m.args.url);
            results.push(asked.length === 1 && asked[0] === href && !followed);
          }}
        }} finally {{
          channel.postMessage = original;
        }}
        return results;""")
    expected = [c[3] for c in cases]
    checks.check("link clicks follow the system-handler rule", opened == expected,
                 f"got {opened}, expected {expected}")


def test_native_boxes(driver, checks):
    """Last: the box stays open, since nothing clicks it."""
    kind = driver.run("const answer = window.confirm('Proceed?');"
                      "return answer instanceof Promise;")
    checks.check("window.confirm answers with a promise", kind is True, kind)
    if shutil.which("xprop"):
        def box_shown():
            found = subprocess.run(["xprop", "-name", "Varnok Flasher", "WM_NAME"],
                                   capture_output=True, text=True)
            return found.returncode == 0
        checks.attempt("window.confirm shows a native box",
                       lambda: wait_for(box_shown, 5, "a native box titled Varnok Flasher"))


def remember(driver, token):
    """Stores `token` the way the page keeps its choices, in its local storage."""
    driver.run(f"localStorage.setItem('varnok.hostProbe', {json.dumps(token)}); return null;")


def test_storage_survives_restart(driver, binary, token, checks):
    driver.start(binary, [])
    wait_for(lambda: driver.run("return document.readyState === 'complete';"), 30, "the page")
    kept = driver.run("return localStorage.getItem('varnok.hostProbe');")
    checks.check("the page's local storage survives a restart", kept == token,
                 f"stored {token!r}, read {kept!r}")


def window_geometry(selector):
    """The numbers xwininfo reports for a window ("Width", "Absolute upper-left X", ...)."""
    report = subprocess.run(["xwininfo", *selector], capture_output=True, text=True, check=True)
    numbers = {}
    for line in report.stdout.splitlines():
        name, _, value = line.strip().partition(":")
        if value.strip().lstrip("-").isdigit():
            numbers[name] = int(value)
    return numbers


def test_product_window(build_dir, environment, checks):
    """The shipped program, which no driver can steer: its window must appear and its page must
    reach the host, which it shows by setting the title to "Varnok Flasher v1.2.1"."""
    if not shutil.which("xprop"):
        checks.check("varnok-flasher opens its window", False, "xprop (x11-utils) is missing")
        return
    program = subprocess.Popen([os.path.join(build_dir, "app/varnok-flasher")], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def titled():
        if program.poll() is not None:
            raise AssertionError(f"exited with {program.returncode}: {program.stderr.read()}")
        found = subprocess.run(["xprop", "-name", "Varnok Flasher v1.2.1", "WM_NAME"],
                               capture_output=True)
        return found.returncode == 0

    def centred():
        # The title can be briefly away while the page settles; look again rather than fail.
        try:
            window = window_geometry(["-name", "Varnok Flasher v1.2.1"])
        except subprocess.CalledProcessError as error:
            raise RuntimeError(f"no window of that name yet: {error}") from error
        screen = window_geometry(["-root"])
        # Placed when it opened, before the page may fit its height: the opening height counts.
        opening_height = max(min(INITIAL[1], screen["Height"]), MINIMUM[1])
        x_centre = window["Absolute upper-left X"] + window["Width"] / 2
        y_centre = window["Absolute upper-left Y"] + opening_height / 2
        if abs(x_centre - screen["Width"] / 2) > 1 or abs(y_centre - screen["Height"] / 2) > 1:
            raise AssertionError(f"window {window} on screen {screen}")
        return True

    try:
        checks.attempt("varnok-flasher opens its window and its page titles it",
                       lambda: wait_for(titled, 30, "the window titled Varnok Flasher v1.2.1"))
        if shutil.which("xwininfo"):
            checks.attempt("the window opens centred on the screen",
                           lambda: wait_for(centred, 10, "the window to be found by its title"))
    finally:
        program.terminate()
        try:
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--with-reset", action="store_true")
    parser.add_argument("--screenshot")
    options = parser.parse_args()
    binary = os.path.abspath(os.path.join(options.build_dir, "tests/host/varnok-flasher-testhost"))
    driver_binary = shutil.which("WebKitWebDriver")
    if not os.environ.get("DISPLAY"):
        sys.exit("window_test.py: no X display; run it under xvfb-run")
    if driver_binary is None or not os.access(binary, os.X_OK):
        sys.exit(f"window_test.py: needs WebKitWebDriver and {binary}")

    profile = tempfile.mkdtemp(prefix="varnok-window-test-")
    environment = dict(os.environ, VARNOK_TEST_SCRIPTED_FLASH="1",
                       XDG_DATA_HOME=os.path.join(profile, "data"),
                       XDG_CACHE_HOME=os.path.join(profile, "cache"),
                       XDG_CONFIG_HOME=os.path.join(profile, "config"))
    port = free_port()
    service = subprocess.Popen([driver_binary, f"--port={port}"], env=environment,
                               stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    checks = Checks()
    try:
        wait_for(lambda: driver.request("GET", "/status", timeout=2) is not None, 20,
                 "WebKitWebDriver")
        driver.start(binary, ["--reset"] if options.with_reset else [])
        test_page_renders(driver, checks, options.screenshot)
        checks.attempt("commands", lambda: test_commands(driver, checks, options.with_reset), counts=False)
        checks.attempt("events", lambda: test_events(driver, checks), counts=False)
        checks.attempt("window", lambda: test_window(driver, checks), counts=False)
        checks.attempt("refusals", lambda: test_refusals(driver, checks), counts=False)
        checks.attempt("link clicks", lambda: test_link_clicks(driver, checks), counts=False)
        token = base64.b16encode(os.urandom(8)).decode()
        remember(driver, token)
        checks.attempt("native boxes", lambda: test_native_boxes(driver, checks), counts=False)
        driver.stop()
        checks.attempt("restart", lambda: test_storage_survives_restart(driver, binary, token,
                                                                         checks), counts=False)
    except Exception as error:
        checks.check("window session", False, f"{type(error).__name__}: {error}")
    finally:
        driver.stop()
        stop_service(service)
    try:
        test_product_window(options.build_dir, environment, checks)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    sys.exit(1 if checks.failed else 0)


if __name__ == "__main__":
    main()
