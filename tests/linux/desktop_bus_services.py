#!/usr/bin/python3
"""Runs the desktop bus tests of the test suite against mocked services on private buses.

logind on a private system bus and a notification daemon on a private session bus, both
python-dbusmock templates; the suite's DesktopBus cases talk to them through the program's own
code and ask the mocks what they received. Usage: desktop_bus_services.py VARNOK_TESTS
"""
import os
import subprocess
import sys

import dbusmock


def main():
    tests = sys.argv[1]
    bus = dbusmock.DBusTestCase
    bus.start_system_bus()
    bus.start_session_bus()
    servers = []
    try:
        for template in ('logind', 'notification_daemon'):
            server, _ = bus.spawn_server_template(template, {}, stdout=subprocess.DEVNULL)
            servers.append(server)
        env = dict(os.environ, VARNOK_DESKTOP_BUS_MOCKS='1')
        return subprocess.run([tests, '--gtest_filter=DesktopBus*'], env=env, check=False).returncode
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        bus.tearDownClass()


if __name__ == '__main__':
    sys.exit(main())
