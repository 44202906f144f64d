"""What the scenarios of the installed program share (e2e_installer.py, e2e_update_install.py):
where the per-user installer puts the program and its entries in the Wine prefix, running an
installer silently, starting the installed program, and reading the registry and the program's
diagnostics report.

    class MyScenario(InstalledScenario):
        def step(self):
            self.install("the first install", setup)
            self.app = self.launch_installed()
"""
import os
import re
import subprocess

from harness import LOCK_PORT, Scenario, expect, port_free, run_wine, wait_for

APP = "Corvane Skyloom"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\CorvaneSkyloom"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
CREDENTIALS_KEY = r"HKCU\Software\Wine\Credential Manager"
VALUE_NAME = "CorvaneSkyloom"
DIAGNOSTICS_TITLE = f"{APP} diagnostics"


def reg_query(env, key):
    """The values under `key` as {name: (type, data)}, or None when the key does not exist."""
    status, out = run_wine(env, "reg", "query", key, timeout_s=60)
    if status != 0:
        return None
    values = {}
    for line in out.splitlines():
        match = re.match(r"^    (.*?)    (REG_\w+)    ?(.*)$", line)
        if match:
            values[match.group(1)] = (match.group(2), match.group(3).rstrip("\r"))
    return values


class InstalledScenario(Scenario):
    """A scenario whose program is the one an installer put in the Wine user's profile."""

    def __init__(self, h):
        super().__init__(h)
        users = [u for u in os.listdir(os.path.join(h.env["WINEPREFIX"], "drive_c", "users"))
                 if u.lower() != "public"]
        self.user = users[0]
        self.profile = os.path.join(h.env["WINEPREFIX"], "drive_c", "users", self.user)
        self.win_profile = f"C:\\users\\{self.user}"
        self.install_dir = os.path.join(self.profile, "AppData", "Local", "Programs", APP)
        self.win_exe = f"{self.win_profile}\\AppData\\Local\\Programs\\{APP}\\CorvaneSkyloom.exe"
        self.shortcut = os.path.join(self.profile, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", f"{APP}.lnk")
        self.data_dir = os.path.join(self.profile, "AppData", "Roaming", "Corvane", "Skyloom")

    def install(self, what, setup):
        """Runs an installer silently; it returns when its work is done."""
        done = subprocess.run(["wine", setup, "/S"], env=self.h.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=180)
        expect(done.returncode == 0, f"{what} ended with {done.returncode}")

    def launch_installed(self, *args):
        out = open(os.path.join(self.h.dir, f"installed-{len(self.h.apps)}.txt"), "w")
        process = subprocess.Popen(["wine", self.win_exe, *args], env=self.h.env, stdout=out,
                                   stderr=subprocess.STDOUT)
        self.h.apps.append(process)
        return process

    def installed_is(self, exe):
        with open(os.path.join(self.install_dir, "CorvaneSkyloom.exe"), "rb") as installed, \
                open(exe, "rb") as expected:
            return installed.read() == expected.read()

    def expect_closed_cleanly(self, what):
        self.expect_clean_exit(f"the program asked to close by {what}")
        wait_for(f"port {LOCK_PORT} free after the close", port_free, 20)

    def heartbeats(self):
        return [r for r in self.h.control("GET", "received")["requests"]
                if "heartbeat" in r.get("path", "")]

    def credential_present(self):
        """Whether Wine's credential store (its registry key) holds an entry named for the app."""
        status, out = run_wine(self.h.env, "reg", "query", CREDENTIALS_KEY, "/s", timeout_s=60)
        return status == 0 and APP.lower() in out.lower()

    def diagnostics_rows(self):
        """The rows of the diagnostics report ({name: value}), from its window opened with the
        main window's Diagnostics button and closed again."""
        expect(self.h.ask("click Diagnostics")["ok"], "Diagnostics could not be pressed")

        def report():
            for window in self.h.ask(f"windows {DIAGNOSTICS_TITLE}").get("windows", []):
                for control in window["controls"]:
                    if control["class"].lower() == "edit" and "Build type" in control["text"]:
                        return control["text"]
            return None

        text = wait_for("the diagnostics report", report, 20)
        rows = dict(re.match(r"^(.*?)\s{2,}(.*)$", line).groups()
                    for line in text.replace("\r\n", "\n").split("\n")[2:]
                    if re.match(r"^(.*?)\s{2,}(.*)$", line))
        expect(self.h.ask(f"wclose {DIAGNOSTICS_TITLE}|0")["ok"],
               "the diagnostics window could not be closed")
        return rows
