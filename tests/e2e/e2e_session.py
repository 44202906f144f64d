#!/usr/bin/env python3
"""The end-to-end suite for a pilot's real Windows session: the real CorvaneSkyloom.exe under Wine
(window-only), started again and again against what a machine we do not control throws at it,
each launch ended through its window menu's Exit and checked for "exited cleanly".

- skyloom.log held open by another program (sharing reading and writing, not deletion) at the
  moment it must rotate: every record is kept, and no backup is lost;
- a settings.json written by an editor with a byte-order mark keeps its keys; a broken one is kept
  as settings.json.broken;
- a folder named device.bin: the program starts into the pairing view, which says why;
- the lock port held by a foreign listener that never accepts, and held without listening: the
  program still starts, after an ERROR naming the address;
- start-with-Windows switched off in Windows' startup apps reads as "Disabled" and stays so.

    unshare -n sh -c 'ip link set lo up && python3 tests/e2e/e2e_session.py [--keep]'
"""
import argparse
import os
import socket
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import EXIT_COMMAND, Failure, Harness, needed_files, wait_for  # noqa: E402
from run_e2e import LOCK_PORT, expect, pairing_view, wait_exit  # noqa: E402

CLEAN = "INFO     Corvane Skyloom exited cleanly"
LIMIT = 1_000_000
APPROVED = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"


class Session:
    def __init__(self, h):
        self.h = h
        self.data = None

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def launch_until_window(self, what):
        app = self.h.launch()
        wait_for(what, lambda: self.h.screen().found, 90)
        return app

    def exit_cleanly(self, app):
        expect(self.h.ask(f"syscommand {EXIT_COMMAND}")["ok"], "Exit could not be chosen")
        status = wait_exit(app, "the program")
        expect(status == 0, f"the program ended with {status}")
        lines = self.h.log().strip().splitlines()
        expect(lines and lines[-1].endswith(CLEAN), f"last log line: {lines[-1:]}")

    def first_launch(self):
        app = self.launch_until_window("the first window")
        self.data = self.h.data_dir()
        self.exit_cleanly(app)

    def log_held_while_rotating(self):
        log = self.path("logs", "skyloom.log")
        before = self.h.log()
        # Close to the limit: the next launch's first lines must rotate.
        with open(log, "ab") as f:
            f.write(b"x" * (LIMIT - 300 - len(before.encode())) + b"\r\n")
        for n in (1, 2):
            with open(f"{log}.{n}", "wb") as f:
                f.write(f"backup {n}\r\n".encode())
        padded = open(log, "rb").read()
        expect(self.h.ask(r"hold %APPDATA%\Corvane\Skyloom\logs\skyloom.log")["ok"],
               "the probe could not open skyloom.log")
        app = self.launch_until_window("the window with the log held")
        self.exit_cleanly(app)
        self.h.ask("unhold")
        now = open(log, "rb").read()
        expect(now.startswith(padded), "records written before the rotation point were lost")
        expect(len(now) > LIMIT, "the held log did not keep taking records past the limit")
        for n in (1, 2):
            expect(open(f"{log}.{n}", "rb").read() == f"backup {n}\r\n".encode(),
                   f"skyloom.log.{n} was changed while the log was held")
        # Released: the next launch rotates, and nothing is lost on the way.
        app = self.launch_until_window("the window after the release")
        self.exit_cleanly(app)
        expect(open(f"{log}.1", "rb").read() == now, "the held file did not become skyloom.log.1")
        expect(open(f"{log}.2", "rb").read() == b"backup 1\r\n", "skyloom.log.2 is not the old .1")
        expect(open(f"{log}.3", "rb").read() == b"backup 2\r\n", "skyloom.log.3 is not the old .2")

    def settings_files(self):
        settings = self.path("settings.json")
        with open(settings, "wb") as f:
            f.write(b'\xef\xbb\xbf{\r\n  "start_with_windows": true,\r\n  "device_name": "Rig"\r\n}')
        app = self.launch_until_window("the window with a BOM in settings.json")
        self.exit_cleanly(app)
        expect(open(settings, "rb").read() ==
               b'{\r\n  "start_with_windows": true,\r\n  "device_name": "Rig"\r\n}',
               f"settings.json after a BOM: {open(settings, 'rb').read()!r}")
        with open(settings, "wb") as f:
            f.write(b'{"device_name": "Rig",')
        app = self.launch_until_window("the window with a broken settings.json")
        self.exit_cleanly(app)
        expect(open(settings + ".broken", "rb").read() == b'{"device_name": "Rig",',
               "the broken settings.json was not kept")
        expect("settings.json could not be parsed; kept it as" in self.h.log(),
               "no WARNING naming settings.json.broken")
        expect(open(settings, "rb").read() == b'{\r\n  "start_with_windows": true\r\n}',
               f"settings.json after the broken one: {open(settings, 'rb').read()!r}")

    def unreadable_token(self):
        os.makedirs(self.path("device.bin", "inside"), exist_ok=True)
        app = self.h.launch()
        s = wait_for("the pairing view with the reason", lambda: (
            lambda s: s if pairing_view(s) and s.starting("The stored device token could not be "
                                                          "read (device.bin cannot be read:")
            else None)(self.h.screen()), 90)
        expect(s.shows("PAIR DEVICE"), "no PAIR DEVICE button")
        expect("ERROR    The stored device token cannot be read (device.bin" in self.h.log(),
               "no ERROR about device.bin")
        self.exit_cleanly(app)
        os.rename(self.path("device.bin"), self.path("device.bin.folder"))

    def taken_port(self):
        for name, listens in (("a listener that never accepts", True),
                              ("a port bound without listening", False)):
            holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holder.bind(("127.0.0.1", LOCK_PORT))
            if listens:
                holder.listen(4)
            try:
                app = self.launch_until_window(f"the window beside {name}")
                expect(f"ERROR    Could not take the single-instance lock on 127.0.0.1:{LOCK_PORT}: "
                       in self.h.log(), f"no ERROR about the lock with {name}")
                expect("; starting without it" in self.h.log(), "no 'starting without it'")
                self.exit_cleanly(app)
            finally:
                holder.close()

    def startup_apps_switch(self):
        status, _ = self.h.reg("add", APPROVED, "/v", "CorvaneSkyloom", "/t", "REG_BINARY", "/d",
                               "030000000000000000000000", "/f")
        expect(status == 0, "the startup-apps switch could not be set")
        settings = open(self.path("settings.json"), "rb").read()
        app = self.launch_until_window("the window with start-up switched off")
        self.exit_cleanly(app)
        log = self.h.log()
        expect(log.rstrip().splitlines()[-1].endswith(CLEAN), "not clean")
        expect("Start with Windows: Disabled" in log.split("starting up")[-1],
               "the status is not Disabled")
        expect("turned off in Windows' startup apps; leaving it that way" in log,
               "start-up did not leave the user's choice")
        expect(open(self.path("settings.json"), "rb").read() == settings,
               "settings.json changed although the user's choice was left alone")
        _, out = self.h.reg("query", APPROVED, "/v", "CorvaneSkyloom")
        expect("030000000000000000000000" in out.replace(" ", ""), f"switch changed: {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the private folder")
    args = parser.parse_args()
    missing = [p for p in needed_files() if not os.path.exists(p)]
    if missing:
        print("e2e session: build first (make test-linux test-windows); missing: "
              + ", ".join(missing))
        return 2
    h = Harness()
    h.env["CORVANE_SKYLOOM_NO_TRAY"] = "1"
    session = Session(h)
    steps = [session.first_launch, session.log_held_while_rotating, session.settings_files,
             session.unreadable_token, session.taken_port, session.startup_apps_switch]
    try:
        h.boot_wine()
        h.start_devserver()
        for step in steps:
            print(f"e2e session: {step.__name__} ...", flush=True)
            step()
        print("e2e session: every step passed")
        return 0
    except Exception:
        traceback.print_exc()
        print("--- log ---\n" + h.log()[-4000:])
        return 1
    finally:
        h.close(keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
