#!/usr/bin/python3
"""Reads the real window through the desktop's accessibility bus (AT-SPI), as a screen reader does.

Starts build/.../app/varnok-flasher, waits until its page shows up in the accessibility tree, and
finds in it the Start button by its role and name, the target list by its label and the
password's show/hide toggle as a toggle button. Then it opens and closes a page dialog ("Why is my
card not listed?") through the accessibility actions and checks that both lists still expose the
options they had before.

usage: accessibility_test.py BUILD_DIR
Needs an X display and a D-Bus session bus, on which the accessibility bus is started on demand:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 tests/host/accessibility_test.py build/gcc
and Debian's python3-pyatspi (with at-spi2-core), hence Debian's own Python.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import pyatspi

APP_NAME = "varnok-flasher"


def nodes(root, depth=0):
    """Every accessible below `root`, depth first; parts that vanish while walked are skipped."""
    yield root
    if depth > 60:
        return
    try:
        children = [root.getChildAtIndex(i) for i in range(root.childCount)]
    except Exception:  # the page redraws while it is read
        return
    for child in children:
        if child is not None:
            yield from nodes(child, depth + 1)


def describe(node):
    try:
        return node.getRoleName(), node.name or ""
    except Exception:
        return None, ""


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == APP_NAME:
            return app
    return None


def find(app, role, name):
    """The first node with this role whose name equals `name`, letter case aside: the page's
    buttons are drawn in capitals, and the web view names them as drawn."""
    for node in nodes(app):
        found_role, found_name = describe(node)
        if found_role == role and found_name.strip().lower() == name.lower():
            return node
    return None


def wait_for(condition, seconds, what, program):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if program.poll() is not None:
            raise RuntimeError(f"{APP_NAME} exited with {program.returncode} while waiting for {what}")
        found = condition()
        if found is not None:
            return found
        time.sleep(0.5)
    raise RuntimeError(f"timed out waiting for {what}")


def options_of(app, list_name):
    """The names of the options the combo box `list_name` exposes; None when it is not found."""
    combo = find(app, "combo box", list_name)
    if combo is None:
        return None
    return [name for node in nodes(combo) for role, name in [describe(node)]
            if role in ("menu item", "list item", "option") and name]


def press(node):
    """The node's first action, as a screen reader's activation does."""
    action = node.queryAction()
    action.doAction(0)


def check_lists_after_dialog(app, program):
    """The lists' options before a page dialog opens, and again after it closed."""
    lists = ("Target SD card", "Wi-Fi network")
    before = {name: wait_for(lambda: options_of(app, name) or None, 30, f"the options of {name}",
                             program) for name in lists}
    question = wait_for(lambda: find(app, "push button", "Why is my card not listed?"), 30,
                        "the question under the target list", program)
    press(question)
    close = wait_for(lambda: find(app, "push button", "Close"), 30, "the dialog's Close", program)
    press(close)
    wait_for(lambda: None if find(app, "push button", "Close") else True, 30,
             "the dialog to close", program)
    failures = []
    for name in lists:
        try:
            wait_for(lambda: True if options_of(app, name) == before[name] else None, 15,
                     f"the options of {name}", program)
        except RuntimeError:
            failures.append(f"after a dialog closed, {name} exposes {options_of(app, name)}, "
                            f"not {before[name]}")
    return failures


def tree_outline(app, limit=80):
    lines = []
    for node in nodes(app):
        role, name = describe(node)
        lines.append(f"  [{role}] {name!r}")
        if len(lines) >= limit:
            break
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("accessibility_test.py: needs an X display and a session bus; see its usage")
    binary = os.path.abspath(os.path.join(sys.argv[1], "app", APP_NAME))
    profile = tempfile.mkdtemp(prefix="varnok-a11y-test-")
    environment = dict(os.environ, XDG_DATA_HOME=os.path.join(profile, "data"),
                       XDG_CACHE_HOME=os.path.join(profile, "cache"),
                       XDG_CONFIG_HOME=os.path.join(profile, "config"))
    # Set, it would keep GTK off the accessibility bus; nothing of ours may do that.
    environment.pop("NO_AT_BRIDGE", None)
    program = subprocess.Popen([binary], env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    failures = []
    try:
        app = wait_for(application, 60, f"{APP_NAME} on the accessibility bus", program)
        print(f"ok   {APP_NAME} is on the accessibility bus")
        checks = [("push button", "Start flashing", "the Start button"),
                  ("combo box", "Target SD card", "the target list by its label"),
                  # A toggle, not a plain button: its pressed state reaches the screen reader.
                  ("toggle button", "Show password", "the password's show/hide toggle")]
        for role, name, what in checks:
            try:
                wait_for(lambda: find(app, role, name), 60, f"{what} ({role} {name!r})", program)
                print(f"ok   {what}: {role} {name!r}")
            except RuntimeError as error:
                failures.append(str(error))
                print(f"FAIL {error}")
        if not failures:
            # Hiding the form behind a page dialog must not take its lists' options away for good.
            for failure in check_lists_after_dialog(app, program):
                failures.append(failure)
                print(f"FAIL {failure}")
            if not failures:
                print("ok   both lists keep their options after a page dialog has closed")
        if failures:
            print("what the window exposes:\n" + tree_outline(app, 200))
    except RuntimeError as error:
        failures.append(str(error))
        print(f"FAIL {error}")
    finally:
        program.terminate()
        try:
            _, errors = program.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            _, errors = program.communicate()
        shutil.rmtree(profile, ignore_errors=True)
    if failures and errors:
        print(errors.decode(errors="replace")[-2000:])
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
