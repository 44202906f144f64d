"""Runs the real CorvaneSkyloom.exe under Wine on a private X display, next to the development
service and the SimConnect replay, and looks at it through its own windows (the probe).

Used by the end-to-end scenarios (run_e2e.py, e2e_windows.py, e2e_tray.py and any later one) and
by `make demo`. Besides the harness itself it holds what every scenario shares: the checks of the
two views, the start-up (launch and wait for a view), pairing, the clean exit, and the runner that
prepares Wine and the service, runs the steps in order and reports the first failure.
Standard library only.
"""
import argparse
import glob
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import traceback
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build")
EXE = os.path.join(BUILD, "windows", "src", "CorvaneSkyloom.exe")
SIMCONNECT = os.path.join(BUILD, "windows", "tools", "simreplay", "SimConnect.dll")
PROBE = os.path.join(BUILD, "windows", "tests", "e2e", "skyloom_probe.exe")
DEVSERVER = os.path.join(BUILD, "linux", "tools", "devserver", "skyloom_devserver")
FLIGHT = os.path.join(ROOT, "tools", "simreplay", "flights", "circuit.csv")

SHOTS = os.path.join(BUILD, "e2e")
with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as version_file:
    VERSION = version_file.read().strip()

# The window-menu command that ends the program while it has no tray icon.
EXIT_COMMAND = "0x110"
# The program's single-instance port.
LOCK_PORT = 47615
DASH = "\u2014"
CLEAN_EXIT_LINE = "INFO     Corvane Skyloom exited cleanly"
# The palette's colours as screenshots show them.
BG = "#05080f"
PANEL = "#0b1220"
ACCENT = "#38bdf8"
# Window, card, entry and completion-card backgrounds.
BACKGROUNDS = (BG, PANEL, "#04101d", "#062015")
# The completion card's own colours: its background, its border and zero line, its text and mark.
COMPLETE_BG = "#062015"
COMPLETE_LINE = "#1f7a4d"
SUCCESS_TEXT = "#7ef0b0"


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def port_free():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", LOCK_PORT))
            return True
        except OSError:
            return False


def wait_exit(process, what, timeout_s=30):
    try:
        return process.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired as error:
        raise Failure(f"{what} did not end within {timeout_s} s") from error


def pairing_view(screen):
    return screen.found and screen.shows("STEP 1") and screen.hidden("SKYLOOM STATUS")


def status_view(screen):
    return screen.found and screen.shows("SKYLOOM STATUS") and screen.hidden("STEP 1")


def needed_files():
    return [EXE, SIMCONNECT, PROBE, DEVSERVER, FLIGHT]


def prefix_processes(prefix):
    """[(Linux process id, command line with NULs between its words)] of every process running
    for the Wine prefix `prefix` (other runs may have theirs on the machine)."""
    in_prefix = f"WINEPREFIX={prefix}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().decode("utf-8", "replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if in_prefix in environment:
            found.append((int(entry), command))
    return found


def run_wine(env, *args, timeout_s=120):
    """Runs a Wine program to its end; returns its exit status and what it wrote to stdout. The
    output goes through a file and stderr nowhere, never through a pipe: the first Wine program
    of a session starts the wineserver and Wine's own services, which inherit its stderr and keep
    it open until the server ends, so reading a pipe to its end waits for them, and for ever when
    the server stays."""
    with tempfile.TemporaryFile() as output:
        try:
            done = subprocess.run(["wine", *args], env=env, stdout=output,
                                  stderr=subprocess.DEVNULL, timeout=timeout_s)
        except subprocess.TimeoutExpired:
            running = "; ".join(command.replace("\0", " ").strip() for _, command in
                                prefix_processes(env["WINEPREFIX"]))
            raise Failure(f"wine {' '.join(args)} did not end in {timeout_s} s; running in its "
                          f"prefix: {running}") from None
        output.seek(0)
        return done.returncode, output.read().decode("utf-8", "replace")


def wait_for(what, check, timeout_s, interval_s=0.25):
    """Polls `check` until it returns something true, and returns that; fails after the deadline."""
    deadline = time.monotonic() + timeout_s
    last = None
    while True:
        last = check()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout_s} s waiting for {what}")
        time.sleep(interval_s)


class Probe:
    """The probe running under Wine: one command a line in, one JSON answer a line out."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["wine", PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, env=env, text=True, encoding="utf-8", bufsize=1)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise Failure(f"the probe ended while answering {command!r}")
        return json.loads(line)

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()


class Screen:
    """What the main window shows, from one probe dump."""

    def __init__(self, dump):
        self.dump = dump
        self.controls = dump.get("controls", [])

    @property
    def found(self):
        return self.dump.get("found", False)

    @property
    def iconic(self):
        return self.dump.get("iconic", False)

    @property
    def window_visible(self):
        return self.dump.get("visible", False)

    def visible(self, cls=None):
        return [c for c in self.controls if c["visible"] and (cls is None or c["class"] == cls)]

    def shows(self, text):
        return any(c["text"] == text for c in self.visible())

    def hidden(self, text):
        return any(c["text"] == text and not c["visible"] for c in self.controls)

    def starting(self, prefix):
        return [c["text"] for c in self.visible() if c["text"].startswith(prefix)]

    def button(self, text):
        for c in self.visible("Button"):
            if c["text"] == text:
                return c
        return None

    def entry(self):
        edits = self.visible("Edit")
        return edits[0] if edits else None

    def texts(self):
        return [c["text"] for c in self.visible()]


class Harness:
    """One private display, Wine prefix, development service and program folder."""

    def __init__(self, speed="8", start_s="95", display=None, screen="1280x1024", dpi=96):
        self.screen_size = screen
        self.dpi = dpi
        self.dir = tempfile.mkdtemp(prefix="skyloom-e2e.")
        self.xvfb = None
        self.devserver = None
        self.apps = []
        self.probe = None
        self.port = None
        self.code = None
        # More arguments for the development service (e2e_updates.py: its --updates folder).
        self.devserver_args = []
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(self.dir, "prefix"),
            "WINEARCH": "win64",
            # Wine's own channels, quiet unless asked for (warn+heap checks the heap on every call).
            "WINEDEBUG": os.environ.get("SKYLOOM_E2E_WINEDEBUG", "-all"),
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "SIMREPLAY_SPEED": speed,
            "SIMREPLAY_START_S": start_s,
        })
        if display:
            self.env["DISPLAY"] = display
        else:
            self._start_xvfb()
        # A folder of the user's own in the Wine prefix, as an installed copy has: the program
        # refuses a SimConnect.dll beside it in a folder others may change, such as one under
        # /tmp, or under any folder another Unix user owns.
        self.app_dir = os.path.join(self.env["WINEPREFIX"], "drive_c", "Corvane Skyloom")
        os.makedirs(self.app_dir)
        for path in (EXE, SIMCONNECT, FLIGHT):
            shutil.copy(path, self.app_dir)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{self.screen_size}x24",
             "-dpi", str(self.dpi), "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def set_display(self, screen, dpi):
        """Another screen for the programs started from now on: every Wine program (the probe
        too) ends, a new X display `screen` ("WxH") starts and Wine takes `dpi` as its scale."""
        if self.probe:
            self.probe.close()
            self.probe = None
        for process in self.apps:
            if process.poll() is None:
                process.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=60)
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)
        self.screen_size, self.dpi = screen, dpi
        self._start_xvfb()
        for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
            self.reg("add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f")

    def boot_wine(self):
        # Now and then wineboot ends early and leaves a prefix without its system files (seen
        # once in a full test run): such a prefix is removed and booted again.
        prefix = self.env["WINEPREFIX"]
        for _ in range(3):
            subprocess.run(["wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False, timeout=120)
            subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=120)
            if os.path.exists(os.path.join(prefix, "drive_c", "windows", "system32",
                                           "kernel32.dll")):
                return
            subprocess.run(["wineserver", "-k"], env=self.env, check=False, timeout=60)
            aside = os.path.join(self.dir, "app-aside")
            shutil.move(self.app_dir, aside)
            shutil.rmtree(prefix, ignore_errors=True)
            os.makedirs(os.path.dirname(self.app_dir))
            shutil.move(aside, self.app_dir)
        raise Failure(f"Wine did not set up its prefix in {prefix}")

    def start_devserver(self):
        self.devserver = subprocess.Popen(
            [DEVSERVER, "--port", "0", "--auto-flight", *self.devserver_args], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1)
        first = self.devserver.stdout.readline()
        match = re.search(r"listening on 127\.0\.0\.1:(\d+)", first)
        if not match:
            raise Failure(f"the development service did not start: {first!r}")
        self.port = int(match.group(1))
        match = re.search(r"pairing code: (\S+)", self.devserver.stdout.readline())
        self.code = match.group(1) if match else None
        # Keep reading its request lines so its output never blocks it.
        self._drain_thread(self.devserver.stdout)
        self.env["CORVANE_API_BASE"] = f"http://127.0.0.1:{self.port}"

    @staticmethod
    def _drain_thread(stream):
        import threading

        def drain():
            for _ in stream:
                pass

        threading.Thread(target=drain, daemon=True).start()

    def control(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/control/{path}",
                                         data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"{}")

    def new_code(self):
        return self.control("POST", "pairing-code", {})["pairing_code"]

    def launch(self, *args):
        """Starts the program; returns the process (its output goes to a file in the folder)."""
        out = open(os.path.join(self.dir, f"program-{len(self.apps)}.txt"), "w")
        process = subprocess.Popen(["wine", os.path.join(self.app_dir, "CorvaneSkyloom.exe"),
                                    *args], env=self.env, stdout=out, stderr=subprocess.STDOUT)
        self.apps.append(process)
        return process

    def open_probe(self):
        if self.probe is None:
            self.probe = Probe(self.env)
        return self.probe

    def screen(self):
        return Screen(self.open_probe().ask("dump"))

    def ask(self, command):
        return self.open_probe().ask(command)

    def data_dir(self):
        """The program's data folder in the Wine prefix (created, so files can be planted)."""
        users = glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*",
                                       "AppData", "Roaming"))
        users = [u for u in users if "Public" not in u]
        if not users:
            raise Failure("the Wine prefix has no user profile")
        path = os.path.join(users[0], "Corvane", "Skyloom")
        os.makedirs(os.path.join(path, "logs"), exist_ok=True)
        return path

    def program_pid(self):
        """The Linux process id of the running CorvaneSkyloom.exe of this run's Wine prefix (other
        runs may have theirs on the machine), or None."""
        for pid, command in prefix_processes(self.env["WINEPREFIX"]):
            if command.split("\0")[0].replace("\\", "/").lower().endswith("/corvaneskyloom.exe"):
                return pid
        return None

    def reg(self, *args):
        """Runs Wine's reg.exe with these arguments; returns its exit status and output."""
        return run_wine(self.env, "reg", *args)

    def log_path(self):
        found = glob.glob(os.path.join(self.env["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                       "Roaming", "Corvane", "Skyloom", "logs", "skyloom.log"))
        return found[0] if found else None

    def log(self):
        path = self.log_path()
        if not path:
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.env["DISPLAY"], "-window", "root", path],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30)

    def colours(self, path, x, y, width, height):
        """How many pixels of each colour ("#rrggbb") the area of a screenshot holds."""
        result = subprocess.run(
            ["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-format", "%c",
             "histogram:info:-"], capture_output=True, text=True, check=False, timeout=60)
        counts = {}
        for line in result.stdout.splitlines():
            match = re.match(r"\s*(\d+):.*?(#[0-9A-Fa-f]{6})", line)
            if match:
                counts[match.group(2).lower()] = int(match.group(1))
        return counts

    def close(self, keep=False):
        if self.probe:
            self.probe.close()
        for process in self.apps:
            if process.poll() is None:
                process.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for process in (self.devserver, self.xvfb):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


class Scenario:
    """What every scenario's steps share: waiting on the windows and the log, starting the program,
    pairing it and ending it cleanly. A scenario subclasses it and adds its steps as methods."""

    def __init__(self, h):
        self.h = h
        self.app = None

    def screen_when(self, what, check, timeout_s=20):
        return wait_for(what, lambda: (lambda s: s if check(s) else None)(self.h.screen()),
                        timeout_s)

    def log_when(self, what, text, timeout_s=10):
        wait_for(what, lambda: text in self.h.log(), timeout_s)

    def log_count_when(self, what, text, count, timeout_s=10):
        wait_for(what, lambda: self.h.log().count(text) >= count, timeout_s)

    def windows(self, title):
        return self.h.ask("windows " + title)["windows"]

    def windows_when(self, what, title, check, timeout_s=20):
        return wait_for(what, lambda: (lambda w: w if check(w) else None)(self.windows(title)),
                        timeout_s)

    def start(self, *args, view=pairing_view, what="the pairing view"):
        """Launches the program and waits until its main window passes `view`."""
        self.app = self.h.launch(*args)
        return self.screen_when(what, view, 60)

    def pair(self, code=None, button="PAIR DEVICE"):
        """Types a code (the service's first one by default), presses `button` and waits for the
        status view."""
        self.h.ask("settext " + (code if code is not None else self.h.code))
        expect(self.h.ask("click " + button)["ok"], f"{button} could not be pressed")
        return self.screen_when("the status view after pairing", status_view, 30)

    def expect_clean_exit(self, what="the program", timeout_s=30):
        """Waits for the program to end and checks status 0 and the last log line."""
        status = wait_exit(self.app, what, timeout_s)
        expect(status == 0, f"{what} ended with {status}")
        lines = self.h.log().strip().splitlines()
        expect(lines and lines[-1].endswith(CLEAN_EXIT_LINE), f"last log line: {lines[-1:]}")
        return status

    def key(self, name, shift=False, window=None):
        """Types a key into the program's foreground window; with `window` (a title), into the
        first window so titled, brought to the front first (another program, such as the file
        manager, may have taken the foreground meanwhile)."""
        if window:
            expect(self.h.ask(f"wfront {window}|0")["ok"], f"the window {window!r} is not in front")
        expect(self.h.ask(f"key {name}{' shift' if shift else ''}")["ok"], f"{name} could not be typed")

    def main_focus_when(self, what, text, timeout_s=10):
        """Waits until the main window's control showing `text` has the keyboard focus."""
        return wait_for(what, lambda: (lambda f: f if f.get("found") and f["text"] == text else None)(
            self.h.ask("focus")), timeout_s)

    def window_focus_when(self, what, title, text, timeout_s=10):
        return wait_for(what, lambda: (lambda f: f if f.get("found") and f["in_window"] and
                                       f["text"] == text else None)(
            self.h.ask(f"wfocus {title}|0")), timeout_s)

    def check_screenshot(self, path, area, must_show):
        """The window's area of a screenshot: mostly the palette's backgrounds, with each colour of
        `must_show` present and nothing pure white (a control left in the system's colours)."""
        x, y, width, height = area
        counts = self.h.colours(path, x, y, width, height)
        expect(counts, f"no pixels read from {path}")
        total = sum(counts.values())
        background = sum(counts.get(colour, 0) for colour in BACKGROUNDS)
        expect(background * 10 > total * 7,
               f"{path}: the palette's backgrounds cover only {background} of {total} pixels")
        for colour in must_show:
            expect(counts.get(colour, 0) > 0, f"{path}: no {colour} in the window")
        expect(counts.get("#ffffff", 0) == 0,
               f"{path}: {counts.get('#ffffff')} pure white pixels in the window")

    def check_touchdown_chart(self, path, screen):
        """The completion card's chart in a screenshot: the drawing area right under the card's
        texts, on the card's background, with the descent line (the accent colour) running across
        it, the zero line and the mark with its rate; the texts above it untouched by the line.
        Returns the card's area (texts and chart) as [x, y, width, height]."""
        controls = screen.controls
        found = [i for i, c in enumerate(controls)
                 if c["visible"] and c["text"].startswith("Flight Complete")]
        expect(found, "no completion card")
        label = controls[found[0]]
        expect(found[0] + 1 < len(controls), "nothing follows the completion text")
        # Under the texts (the card's line of the landing's figures may come between).
        after = [c for c in controls[found[0] + 1:found[0] + 3] if c["visible"]]
        expect(after, "nothing shown under the completion text")
        chart = after[0] if after[0]["text"] == "" else after[min(1, len(after) - 1)]
        expect(chart["class"].lower() == "static" and chart["text"] == "" and chart["visible"],
               f"no chart under the completion text: {after}")
        lx, ly, lw, lh = label["rect"]
        x, y, width, height = chart["rect"]
        expect(width > 0 and height > 0 and y >= ly + lh,
               f"the chart {chart['rect']} is not under the texts {label['rect']}")
        counts = self.h.colours(path, x, y, width, height)
        expect(counts, f"no pixels read from {path}")
        total = sum(counts.values())
        expect(counts.get(COMPLETE_BG, 0) * 2 > total,
               f"{path}: the chart is not on the card's background: {counts}")
        expect(counts.get(ACCENT, 0) >= width // 2,
               f"{path}: only {counts.get(ACCENT, 0)} pixels of the descent line in {width}x{height}")
        expect(counts.get(COMPLETE_LINE, 0) >= width // 4, f"{path}: no zero line: {counts}")
        expect(counts.get(SUCCESS_TEXT, 0) > 0, f"{path}: no mark or rate: {counts}")
        above = self.h.colours(path, lx, ly, lw, lh)
        expect(above.get(ACCENT, 0) == 0, f"{path}: the descent line runs over the card's texts")
        top = ly - 12
        return [min(lx, x) - 15, top, max(lw, width) + 30, y + height + 13 - top]

    def hand_over(self):
        """A second launch: it hands over to the running program and ends with status 0."""
        second = self.h.launch()
        status = wait_exit(second, "the second launch")
        expect(status == 0, f"the second launch ended with {status}")
        expect(self.app.poll() is None, "the first instance ended")

    def exit_from_window_menu(self):
        """Ends a program without a tray icon through its window menu's Exit."""
        expect(self.h.ask(f"syscommand {EXIT_COMMAND}")["ok"], "Exit could not be chosen")
        self.expect_clean_exit()


def report_failure(h, what, error, log_lines=15):
    """Prints a failed step: the error, what the window showed and the end of the log."""
    print(f"{what}: {error}")
    if not isinstance(error, Failure):
        traceback.print_exc()
    try:
        print("  window shows:", h.screen().texts())
    except Exception:
        pass
    print("  log tail:\n    " +
          "\n    ".join(line[:300] for line in h.log().splitlines()[-log_lines:]))


def run_scenario(name, scenario, steps, env=None, shot_prefix="failed-", parser=None,
                 devserver_args=None):
    """The command line of a scenario: checks the build, waits for the single-instance port,
    prepares a private Wine prefix and the development service, runs `steps` (method names of
    `scenario`, a Scenario subclass) in order and stops at the first failure, reporting what the
    window showed and the log's tail. Returns the process exit status."""
    parser = parser or argparse.ArgumentParser(description=f"{name}: the end-to-end scenario")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = parser.parse_args()
    missing = [p for p in needed_files() if not os.path.exists(p)]
    if missing:
        print(f"{name}: build first (make test-linux test-windows); missing: " + ", ".join(missing))
        return 2

    started = time.monotonic()
    # The program's single-instance port is fixed: wait for another run holding it to finish.
    try:
        wait_for(f"port {LOCK_PORT} to be free (another instance or run holds it)",
                 port_free, 120, 1.0)
    except Failure as error:
        print(f"{name}: {error}")
        return 1
    h = Harness()
    h.env.update(env or {})
    h.devserver_args = list(devserver_args or [])
    failed = False
    try:
        h.boot_wine()
        h.start_devserver()
        print(f"{name}: Wine ready, service on port {h.port} ({time.monotonic() - started:.1f} s)")
        suite = scenario(h)
        for step in steps:
            step_start = time.monotonic()
            try:
                getattr(suite, step)()
            except Exception as error:  # report the step, what the window showed, and stop
                failed = True
                report_failure(h, f"FAIL {step}", error)
                h.screenshot(os.path.join(SHOTS, f"{shot_prefix}{step}.png"))
                break
            print(f"ok   {step} ({time.monotonic() - step_start:.1f} s)")
    finally:
        h.close(keep=args.keep or failed)
    total = time.monotonic() - started
    if failed:
        print(f"{name}: FAILED after {total:.0f} s (run folder kept: {h.dir})")
        return 1
    print(f"{name}: all steps passed in {total:.0f} s; screenshots in {SHOTS}")
    return 0
