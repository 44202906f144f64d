"""Runs the real CorvaneSkyloom.exe under Wine on a private X display, next to the development
service and the SimConnect replay, and looks at it through its own windows (the probe).

Used by the end-to-end suite (run_e2e.py) and by `make demo`. Standard library only.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build")
EXE = os.path.join(BUILD, "windows", "src", "CorvaneSkyloom.exe")
SIMCONNECT = os.path.join(BUILD, "windows", "tools", "simreplay", "SimConnect.dll")
PROBE = os.path.join(BUILD, "windows", "tests", "e2e", "skyloom_probe.exe")
DEVSERVER = os.path.join(BUILD, "linux", "tools", "devserver", "skyloom_devserver")
FLIGHT = os.path.join(ROOT, "tools", "simreplay", "flights", "circuit.csv")

# The window-menu command that ends the program while it has no tray icon.
EXIT_COMMAND = "0x110"


class Failure(Exception):
    pass


def needed_files():
    return [EXE, SIMCONNECT, PROBE, DEVSERVER, FLIGHT]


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

    def __init__(self, speed="8", start_s="95", display=None):
        self.dir = tempfile.mkdtemp(prefix="skyloom-e2e.")
        self.xvfb = None
        self.devserver = None
        self.apps = []
        self.probe = None
        self.port = None
        self.code = None
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": os.path.join(self.dir, "prefix"),
            "WINEARCH": "win64",
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "SIMREPLAY_SPEED": speed,
            "SIMREPLAY_START_S": start_s,
        })
        if display:
            self.env["DISPLAY"] = display
        else:
            self._start_xvfb()
        self.app_dir = os.path.join(self.dir, "app")
        os.makedirs(self.app_dir)
        for path in (EXE, SIMCONNECT, FLIGHT):
            shutil.copy(path, self.app_dir)

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-dpi", "96",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number

    def boot_wine(self):
        subprocess.run(["wineboot", "--init"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)
        subprocess.run(["wineserver", "-w"], env=self.env, check=False, timeout=120)

    def start_devserver(self):
        self.devserver = subprocess.Popen(
            [DEVSERVER, "--port", "0", "--auto-flight"], stdout=subprocess.PIPE,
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

    def reg(self, *args):
        """Runs Wine's reg.exe with these arguments; returns its exit status and output."""
        done = subprocess.run(["wine", "reg", *args], env=self.env, capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout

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
