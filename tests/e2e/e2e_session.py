#!/usr/bin/env python3
"""The end-to-end suite for a pilot's real Windows session: the real CorvaneSkyloom.exe under Wine
(window-only), started again and again against what a machine we do not control throws at it,
each launch ended through its window menu's Exit and checked for "exited cleanly".

- skyloom.log held open by another program (sharing reading and writing, not deletion) at the
  moment it must rotate: every record is kept, and no backup is lost;
- a settings.json written by an editor with a byte-order mark keeps its keys; a broken one, and
  one nested 100,000 deep, are kept as settings.json.broken (the one before as .broken.1);
- a folder named device.bin: the program starts into the pairing view, which says why;
- the lock port held by a foreign listener that never accepts, and held without listening: the
  program still starts, after an ERROR naming the address, and a second launch beside it hands
  over and ends instead of starting another instance;
- a client connected to the lock port that says nothing: a second launch still brings the
  running window forward and ends;
- start-with-Windows switched off in Windows' startup apps reads as "Disabled" and stays so.

    unshare -n sh -c 'ip link set lo up && python3 tests/e2e/e2e_session.py [--keep]'
"""
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CLEAN_EXIT_LINE, DASH, LOCK_PORT, Scenario, expect,  # noqa: E402
                     pairing_view, run_scenario)

LIMIT = 1_000_000
APPROVED = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"


class Session(Scenario):
    def __init__(self, h):
        super().__init__(h)
        self.data = None

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def launch_until_window(self, what):
        self.start(view=lambda s: s.found, what=what)
        return self.app

    def exit_cleanly(self, app):
        self.exit_from_window_menu()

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
        # Nested 100,000 deep, as a hand edit or a stray tool might leave it: past the bounds
        # that service answers get, so it is kept as broken (the earlier copy moving to
        # .broken.1) and never reaches the writer.
        deep = b'{"device_name": "Rig", "x": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"
        with open(settings, "wb") as f:
            f.write(deep)
        app = self.launch_until_window("the window with a deeply nested settings.json")
        self.exit_cleanly(app)
        expect(open(settings + ".broken", "rb").read() == deep,
               "the deeply nested settings.json was not kept")
        expect(open(settings + ".broken.1", "rb").read() == b'{"device_name": "Rig",',
               "the earlier broken copy was not kept as settings.json.broken.1")
        expect(open(settings, "rb").read() == b'{\r\n  "start_with_windows": true\r\n}',
               f"settings.json after the nested one: {open(settings, 'rb').read()!r}")

    def unreadable_token(self):
        os.makedirs(self.path("device.bin", "inside"), exist_ok=True)
        s = self.start(view=lambda s: pairing_view(s) and s.starting(
            "The stored device token could not be read (device.bin cannot be read:"),
            what="the pairing view with the reason")
        app = self.app
        expect(s.shows("PAIR DEVICE"), "no PAIR DEVICE button")
        expect("ERROR    The stored device token cannot be read (device.bin" in self.h.log(),
               "no ERROR about device.bin")
        self.exit_cleanly(app)
        os.rename(self.path("device.bin"), self.path("device.bin.folder"))

    def second_launch_section(self):
        """The log lines of the last launch, from its banner on."""
        return self.h.log().split(" starting up")[-1]

    def expect_second_launch_handed_over(self, what):
        """A second launch while the program runs: it ends with 0 at once and never gets as far as
        start-up's own steps, let alone an engine."""
        self.hand_over()
        tail = self.second_launch_section()
        expect("Another Skyloom instance already holds the lock (held in this session" in tail,
               f"the second launch {what} did not find the running instance")
        expect(f"Corvane Skyloom is already running {DASH} brought the existing window forward"
               in tail, f"no hand-over line from the second launch {what}")
        expect("Start with Windows:" not in tail and "engine" not in tail.lower(),
               f"the second launch {what} went on starting up")

    def taken_port(self):
        # Another program on the port neither stops the program nor lets a second one start.
        for name, listens in (("a listener that never accepts", True),
                              ("a port bound without listening", False)):
            holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holder.bind(("127.0.0.1", LOCK_PORT))
            if listens:
                holder.listen(4)
            try:
                app = self.launch_until_window(f"the window beside {name}")
                log = self.h.log()
                expect("INFO     Single-instance lock acquired for this session" in log,
                       f"the program beside {name} did not take the lock")
                expect(f"ERROR    Could not listen on 127.0.0.1:{LOCK_PORT} for second launches: "
                       in log, f"no ERROR about the port with {name}")
                self.expect_second_launch_handed_over(f"beside {name}")
                expect(f"The running instance does not listen on 127.0.0.1:{LOCK_PORT}"
                       in self.second_launch_section(),
                       f"the second launch beside {name} sent its request to the foreign program")
                self.exit_cleanly(app)
            finally:
                holder.close()

    def silent_client_then_second_launch(self):
        # A client that connects to the port and says nothing, then a second launch: the request
        # is taken beside the silent one, the window comes forward, and one instance runs.
        start = len(self.h.log())
        app = self.launch_until_window("the window before the silent client")
        shows_before = self.h.log().count("Second launch detected")
        silent = socket.create_connection(("127.0.0.1", LOCK_PORT), timeout=10)
        try:
            self.h.ask("close")  # without a tray, closing minimises
            self.screen_when("the window minimised", lambda s: s.iconic)
            self.expect_second_launch_handed_over("beside a silent client")
            expect(self.h.log().count("Second launch detected") == shows_before + 1,
                   "the running instance did not take the second launch's request")
            self.screen_when("the window to come back", lambda s: s.window_visible and not s.iconic)
            expect(self.h.log()[start:].count("Single-instance lock acquired") == 1,
                   "more than one instance took the lock")
        finally:
            silent.close()
        self.exit_cleanly(app)

    def startup_apps_switch(self):
        status, _ = self.h.reg("add", APPROVED, "/v", "CorvaneSkyloom", "/t", "REG_BINARY", "/d",
                               "030000000000000000000000", "/f")
        expect(status == 0, "the startup-apps switch could not be set")
        settings = open(self.path("settings.json"), "rb").read()
        app = self.launch_until_window("the window with start-up switched off")
        self.exit_cleanly(app)
        log = self.h.log()
        expect(log.rstrip().splitlines()[-1].endswith(CLEAN_EXIT_LINE), "not clean")
        expect("Start with Windows: Disabled" in log.split("starting up")[-1],
               "the status is not Disabled")
        expect("turned off in Windows' startup apps; leaving it that way" in log,
               "start-up did not leave the user's choice")
        expect(open(self.path("settings.json"), "rb").read() == settings,
               "settings.json changed although the user's choice was left alone")
        _, out = self.h.reg("query", APPROVED, "/v", "CorvaneSkyloom")
        expect("030000000000000000000000" in out.replace(" ", ""), f"switch changed: {out}")


STEPS = ["first_launch", "log_held_while_rotating", "settings_files", "unreadable_token",
         "taken_port", "silent_client_then_second_launch", "startup_apps_switch"]


if __name__ == "__main__":
    # Window-only: every launch ends through its window menu's Exit.
    sys.exit(run_scenario("e2e session", Session, STEPS, env={"CORVANE_SKYLOOM_NO_TRAY": "1"},
                          shot_prefix="failed-session-"))
