#!/usr/bin/env python3
"""The installer under Wine: build/release/CorvaneSkyloom-{VERSION}-setup.exe installed, upgraded
and removed on a fresh Wine prefix and private display, with the development service.

Steps: a silent install (of an older version, whose program differs in its bytes) puts the
program, the uninstaller, the Start-menu shortcut and the Apps & features entry in place; an
upgrade while another program keeps the installed executable to itself fails (status 2) and
changes neither the program nor the version in Apps & features; the installed program starts,
pairs and registers its Run value with the installed path; a silent upgrade while it runs asks it
to close (its log ends "exited cleanly"), puts the new program's bytes in place, and the
restarted program is still paired and accepted by the service; the same version installed again while it runs closes it cleanly too; a silent
uninstall while it runs closes it cleanly, leaves no file, shortcut, Run value, StartupApproved
value or Apps & features entry, and keeps settings.json and the device token; after a second
install, the uninstaller's pages with "Also remove my settings, logbook, logs and this PC's pairing"
ticked take the settings, logs and token too, and so does a silent uninstall with /REMOVEDATA,
which removes a junction in the data folder as a link (the files it leads to stay) and keeps
another copy's sign-in entry; the user's registry and files then match what they were before the
first install. Pointed at the service over plain http on this machine, the paired packaged program
sends nothing. Screenshots of
both views of the installed program go to build/e2e/.

The installed program is the packaged executable, which sends its device token over https only:
it talks to the development service through nginx, with a certificate from a test authority made
for the run (tests/e2e/tls_front.py). So the scenario runs in a network and mount namespace of its
own (it re-executes itself under `unshare -n -m`), which also keeps the program's fixed
single-instance port to itself.

Needs `make release` first.
    python3 tests/e2e/e2e_installer.py [--keep]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (BUILD, LOCK_PORT, SHOTS, Failure, expect, pairing_view,  # noqa: E402
                     port_free, run_scenario, status_view, wait_for)
from installed import (APP, APPROVED_KEY, CREDENTIALS_KEY, RUN_KEY, UNINSTALL_KEY,  # noqa: E402,F401
                       VALUE_NAME, InstalledScenario, reg_query)
import tls_front  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from pe_file import PeFile  # noqa: E402
with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as _f:
    VERSION = _f.readline().strip()
RELEASE = os.path.join(BUILD, "release")
SETUP = os.path.join(RELEASE, f"CorvaneSkyloom-{VERSION}-setup.exe")
RELEASE_EXE = os.path.join(RELEASE, "stage", "CorvaneSkyloom.exe")
ICON = os.path.join(BUILD, "windows-release", "src", "skyloom.ico")
NSIS_SCRIPT = os.path.join(ROOT, "packaging", "skyloom.nsi")
OLDER_VERSION = "0.0.1"
# nginx's https port in front of the development service, on the scenario's own loopback.
TLS_PORT = 8443

UNINSTALLER_TITLE = f"{APP} Uninstall"
REMOVE_CHOICE = "Also remove my settings, logbook, logs and this PC's pairing"

# Parts of the user's registry and profile that Wine and the shell change by themselves.
VOLATILE_KEYS = re.compile(r"(?i)^HKEY_CURRENT_USER\\(Software\\Wine\\(?!Credential Manager)|"
                           r"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                           r"(?!StartupApproved)|Volatile Environment|Control Panel\\)")
# Keys that every Windows has; under Wine the first install or this test makes them, empty.
STANDARD_KEYS = {f"[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\{k}]"
                 for k in ("Uninstall", "Explorer\\StartupApproved",
                           "Explorer\\StartupApproved\\Run")}
# The user's certificate stores, which every Windows has and Wine's crypt32 makes, empty, at the
# first TLS connection; a certificate put into one would still show as a value.
CERTIFICATE_STORES = re.compile(
    r"(?i)^\[HKEY_CURRENT_USER\\Software\\Microsoft\\SystemCertificates(\\[^\]]*)?\]$")
# The per-user programs folder is the system's, shared by every per-user install; it stays.
STANDARD_FOLDERS = {"AppData/Local/Programs"}
# Wine's credential store keeps its own key beside the entries; only the entries are ours.
WINE_VAULT = re.compile(r'(?i)^(\[HKEY_CURRENT_USER\\Software\\Wine\\Credential Manager\]|'
                        r'HKEY_CURRENT_USER\\Software\\Wine\\Credential Manager: "EncryptionKey"=)')
VOLATILE_FILES = re.compile(r"(?i)(^|/)(Temp|AppData/Local/Temp|AppData/Local/Microsoft/Windows/"
                            r"(INetCache|Explorer))(/|$)")


def reg_export(env, path):
    """Every key and value under HKEY_CURRENT_USER, minus the volatile ones, as a set of lines."""
    subprocess.run(["wine", "regedit", "/E", path, "HKEY_CURRENT_USER"], env=env, check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8")
    # Continued lines of long values belong to the line before.
    text = re.sub(r"\\\r?\n\s*", "", text)
    lines, key = set(), None
    for line in text.splitlines():
        if line.startswith("["):
            key = line.strip("[]")
            if not VOLATILE_KEYS.match(key):
                lines.add(line)
        elif line.strip() and key and not VOLATILE_KEYS.match(key) and not line.startswith("#"):
            lines.add(f"{key}: {line}")
    return lines


def file_tree(root):
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            relative = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            if not VOLATILE_FILES.search(relative):
                found.add(relative)
    return found


class InstallerSuite(InstalledScenario):
    tls_folder = None  # the run's certificates and nginx files, set before the run
    nginx = None

    def __init__(self, h):
        super().__init__(h)
        self.before_registry = None
        self.before_files = None

    # ---- helpers ------------------------------------------------------------------------

    def install(self, what, setup=SETUP):
        super().install(what, setup)

    def older_exe(self):
        """The release program with other bytes (an earlier time stamp), standing for an older
        build: an upgrade that left it in place shows."""
        path = os.path.join(self.h.dir, "older", "CorvaneSkyloom.exe")
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            pe = PeFile.read(RELEASE_EXE)
            pe.set_time_stamp(pe.time_stamp - 86400)
            pe.write(path)
        with open(path, "rb") as older, open(RELEASE_EXE, "rb") as release:
            expect(older.read() != release.read(), "the older program has the release's bytes")
        return path

    def older_setup(self):
        """An installer of an older version with an older program, to upgrade from."""
        path = os.path.join(self.h.dir, f"CorvaneSkyloom-{OLDER_VERSION}-setup.exe")
        subprocess.run(["makensis", "-V1", "-NOCD", f"-DVERSION={OLDER_VERSION}",
                        f"-DEXE={self.older_exe()}", f"-DICON={ICON}", f"-DOUTFILE={path}",
                        NSIS_SCRIPT], cwd=ROOT, check=True, timeout=300)
        return path

    def uninstall(self, *args, data_goes=False):
        # The uninstaller copies itself to a temporary folder and runs from there, so the first
        # process ends at once: wait for the last of its work instead (the entry goes after the
        # files, the data folder after the entry).
        uninstaller = os.path.join(self.install_dir, "Uninstall.exe")
        expect(os.path.exists(uninstaller), "no Uninstall.exe to run")
        subprocess.run(["wine", uninstaller, *args], env=self.h.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        wait_for("the uninstaller to finish", lambda: reg_query(self.h.env, UNINSTALL_KEY) is None
                 and not os.path.exists(self.install_dir)
                 and (not data_goes or not os.path.exists(self.data_dir)), 120)
        # The credential goes last of all.
        time.sleep(3)

    def window_shot(self, name):
        """A picture of the main window alone, for the README."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{APP}$"],
                               env=self.h.env, capture_output=True, text=True).stdout.split()
        path = os.path.join(SHOTS, name)
        os.makedirs(SHOTS, exist_ok=True)
        if found:
            subprocess.run(["import", "-display", self.h.env["DISPLAY"], "-window", found[0],
                            path], check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        else:
            self.h.screenshot(path)

    def expect_removed(self):
        if os.path.exists(self.install_dir):
            raise Failure(f"the install folder stays: {os.listdir(self.install_dir)}")
        expect(not os.path.exists(self.shortcut), "the Start-menu shortcut stays")
        expect(reg_query(self.h.env, UNINSTALL_KEY) is None, "the Apps & features entry stays")
        expect(VALUE_NAME not in (reg_query(self.h.env, RUN_KEY) or {}), "the Run value stays")
        expect(VALUE_NAME not in (reg_query(self.h.env, APPROVED_KEY) or {}),
               "the StartupApproved value stays")

    # ---- the steps ----------------------------------------------------------------------

    def tls_front_end(self):
        """nginx in front of the development service: the only way the packaged program talks."""
        InstallerSuite.nginx = tls_front.start_nginx(self.tls_folder, self.h.port,
                                                     {"trusted": TLS_PORT})
        self.h.env["CORVANE_API_BASE"] = f"https://{tls_front.NAME}:{TLS_PORT}"

    def record_before(self):
        self.before_registry = reg_export(self.h.env, os.path.join(self.h.dir, "before.reg"))
        self.before_files = file_tree(self.profile)
        expect(self.before_registry, "the registry export is empty")

    def silent_install(self):
        # An older version first: the upgrade below goes over it.
        self.install("the silent install", setup=self.older_setup())
        exe = os.path.join(self.install_dir, "CorvaneSkyloom.exe")
        expect(os.path.exists(exe), f"no program in {self.install_dir}")
        expect(self.installed_is(self.older_exe()), "the installed program is not the older one")
        expect(sorted(os.listdir(self.install_dir)) == ["CorvaneSkyloom.exe", "Uninstall.exe"],
               f"unexpected files: {os.listdir(self.install_dir)}")
        expect(os.path.exists(self.shortcut), f"no Start-menu shortcut at {self.shortcut}")
        values = reg_query(self.h.env, UNINSTALL_KEY)
        expect(values is not None, "no Apps & features entry")
        install = f"{self.win_profile}\\AppData\\Local\\Programs\\{APP}"
        expected = {
            "DisplayName": ("REG_SZ", APP),
            "DisplayVersion": ("REG_SZ", OLDER_VERSION),
            "Publisher": ("REG_SZ", "Corvane"),
            "DisplayIcon": ("REG_SZ", f"{install}\\CorvaneSkyloom.exe,0"),
            "InstallLocation": ("REG_SZ", install),
            "UninstallString": ("REG_SZ", f'"{install}\\Uninstall.exe"'),
            "QuietUninstallString": ("REG_SZ", f'"{install}\\Uninstall.exe" /S'),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        }
        for name, value in expected.items():
            expect(values.get(name) == value, f"{name} is {values.get(name)}, not {value}")
        size_kb = int(values.get("EstimatedSize", ("", "0"))[1], 16)
        on_disk_kb = sum(os.path.getsize(os.path.join(self.install_dir, f))
                         for f in os.listdir(self.install_dir)) // 1024
        expect(abs(size_kb - on_disk_kb) <= 8, f"EstimatedSize {size_kb} KB, files {on_disk_kb} KB")
        expect(not os.path.exists(self.data_dir), "the installer made the data folder")

    def upgrade_over_a_locked_program(self):
        # Another program keeps the installed executable to itself: the upgrade fails, and
        # neither the program nor the version in Apps & features changes.
        expect(self.h.ask(f"lock {self.win_exe}")["ok"], "the probe could not lock the program")
        try:
            done = subprocess.run(["wine", SETUP, "/S"], env=self.h.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=180)
        finally:
            self.h.ask("unhold")
        expect(done.returncode == 2, f"the upgrade over a locked program ended with {done.returncode}")
        expect(self.installed_is(self.older_exe()), "the locked program's bytes changed")
        values = reg_query(self.h.env, UNINSTALL_KEY) or {}
        expect(values.get("DisplayVersion") == ("REG_SZ", OLDER_VERSION),
               f"DisplayVersion after a failed upgrade: {values.get('DisplayVersion')}")
        expect(sorted(os.listdir(self.install_dir)) == ["CorvaneSkyloom.exe", "Uninstall.exe"],
               f"the failed upgrade left files: {os.listdir(self.install_dir)}")

    def installed_program_pairs(self):
        self.app = self.launch_installed()
        self.screen_when("the pairing view of the installed program", pairing_view, 60)
        self.window_shot("installed-pairing-view.png")
        self.h.ask("settext " + self.h.code)
        expect(self.h.ask("click PAIR DEVICE")["ok"], "PAIR DEVICE could not be pressed")
        self.screen_when("the status view after pairing", status_view, 60)
        self.screen_when("the service reachable",
                         lambda s: s.shows("Corvane API: connected"), 60)
        self.window_shot("installed-status-view.png")
        self.diagnostics_rows_of_the_installed_build()
        run = reg_query(self.h.env, RUN_KEY) or {}
        expect(run.get(VALUE_NAME) == ("REG_SZ", f'"{self.win_exe}" --tray'),
               f"the Run value is {run.get(VALUE_NAME)}")
        with open(os.path.join(self.data_dir, "settings.json"), encoding="utf-8") as f:
            expect(json.load(f).get("start_with_windows") is True, "start_with_windows not true")
        expect(self.credential_present(), "no Credential Manager entry after pairing")

    def diagnostics_rows_of_the_installed_build(self):
        found = self.diagnostics_rows()
        expect(found.get("Build type") == "packaged executable",
               f"Build type reads {found.get('Build type')!r}")
        expect(found.get("Skyloom version", "").startswith(VERSION + " "),
               f"Skyloom version reads {found.get('Skyloom version')!r}")

    def upgrade_while_running(self):
        # Windows' Startup-apps switch keeps its own value; the uninstaller must take it later.
        subprocess.run(["wine", "reg", "add", APPROVED_KEY, "/v", VALUE_NAME, "/t", "REG_BINARY",
                        "/d", "020000000000000000000000", "/f"], env=self.h.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        expect(self.app.poll() is None, "the program is not running before the upgrade")
        self.install("the upgrade install")
        self.expect_closed_cleanly("the upgrade")
        values = reg_query(self.h.env, UNINSTALL_KEY) or {}
        expect(values.get("DisplayVersion") == ("REG_SZ", VERSION),
               f"DisplayVersion after the upgrade: {values.get('DisplayVersion')}")
        expect(self.installed_is(RELEASE_EXE), "the upgrade did not put the new program in place")
        expect(os.path.exists(os.path.join(self.data_dir, "settings.json")),
               "settings.json went in the upgrade")

    def upgraded_program_still_paired(self):
        heartbeats = len(self.heartbeats())
        self.app = self.launch_installed()
        self.screen_when("the status view after the upgrade", status_view, 60)
        self.screen_when("the service reachable after the upgrade",
                         lambda s: s.shows("Corvane API: connected"), 60)
        wait_for("a heartbeat from the upgraded program", lambda: len(self.heartbeats()) > heartbeats,
                 60)
        expect("Start-with-Windows already registered; leaving unchanged" in self.h.log(),
               "the upgraded program rewrote its Run value")

    def same_version_while_running(self):
        self.install("installing the same version again")
        self.expect_closed_cleanly("the same version's installer")
        self.launch_until_served("after installing the same version")

    def launch_until_served(self, when):
        """Launches the installed, paired program and waits for its first answers from the service.
        They take a moment over TLS, and a tick still waiting for one when the program is closed
        logs after the program's last line."""
        log_before = len(self.h.log())
        self.app = self.launch_installed()
        self.screen_when(f"the status view {when}", status_view, 60)
        wait_for(f"the first answers {when}",
                 lambda: "Active flight detected" in self.h.log()[log_before:], 60)

    def exit_program(self):
        self.exit_from_window_menu()
        wait_for(f"port {LOCK_PORT} free after Exit", port_free, 20)

    def silent_uninstall_keeps_data(self):
        # The program still runs: the uninstaller asks it to close as well.
        expect(self.app.poll() is None, "the program is not running before the uninstall")
        # A logbook of landings, as the program keeps it: it stays with the rest of the data.
        with open(os.path.join(self.data_dir, "landings.logbook"), "wb") as f:
            f.write(b"SKYLOOML")
        self.uninstall("/S")
        self.expect_closed_cleanly("the uninstaller")
        self.expect_removed()
        expect(os.path.exists(os.path.join(self.data_dir, "settings.json")), "settings.json went")
        expect(os.path.exists(os.path.join(self.data_dir, "logs", "skyloom.log")), "the log went")
        expect(os.path.exists(os.path.join(self.data_dir, "landings.logbook")), "the logbook went")
        expect(self.credential_present(), "the device token went with a silent uninstall")

    def reinstall_keeps_pairing(self):
        self.install("the second install")
        self.launch_until_served("after reinstalling")
        self.exit_program()

    def packaged_program_refuses_plain_http(self):
        """Pointed at the same service over plain http on this machine, which a development build
        accepts, the paired packaged program keeps its token back: the service hears nothing."""
        https_base = self.h.env["CORVANE_API_BASE"]
        self.h.env["CORVANE_API_BASE"] = f"http://127.0.0.1:{self.h.port}"
        try:
            seen = len(self.h.control("GET", "received")["requests"])
            log_before = len(self.h.log())
            self.app = self.launch_installed()
            refusal = ("failed: refusing to send the device token over an unencrypted connection "
                       "to 127.0.0.1")
            wait_for("the refusal in the log", lambda: refusal in self.h.log()[log_before:], 60)
            self.screen_when("Corvane API: retrying…",
                             lambda s: s.shows("Corvane API: retrying…"), 30)
            received = self.h.control("GET", "received")["requests"][seen:]
            expect(not received, f"the service received {[r['path'] for r in received]}")
            self.exit_program()
        finally:
            self.h.env["CORVANE_API_BASE"] = https_base

    def uninstaller_window(self):
        return self.h.ask(f"setup {UNINSTALLER_TITLE}")

    def press(self, label, timeout_s=30):
        """Presses the uninstaller's button `label` (its text without the "&" mnemonic)."""
        def button():
            for control in self.uninstaller_window()["controls"]:
                if (control["class"].lower() == "button" and control["enabled"]
                        and control["text"].replace("&", "") == label):
                    return control
            return None

        found = wait_for(f"the uninstaller's {label!r}", button, timeout_s)
        expect(self.h.ask(f"setup_click {UNINSTALLER_TITLE}|{found['text']}")["ok"],
               f"{label!r} could not be pressed")

    def uninstall_choosing_data_removal(self):
        # The uninstaller's own pages, as a user goes through them: confirm, tick the choice
        # (unticked at first), uninstall, close.
        uninstaller = os.path.join(self.install_dir, "Uninstall.exe")
        subprocess.run(["wine", uninstaller], env=self.h.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        self.press("Next >")
        box = wait_for("the data choice", lambda: next(
            (c for c in self.uninstaller_window()["controls"] if c["text"] == REMOVE_CHOICE),
            None), 30)
        expect(box["checked"] is False, "the data choice is ticked from the start")
        self.press(REMOVE_CHOICE)
        wait_for("the choice ticked", lambda: any(
            c["text"] == REMOVE_CHOICE and c["checked"]
            for c in self.uninstaller_window()["controls"]), 10)
        self.press("Uninstall")
        self.press("Close", 120)
        wait_for("the uninstaller window to go",
                 lambda: not self.uninstaller_window()["found"], 30)
        self.expect_removed()
        expect(not os.path.exists(self.data_dir), "the data folder stays")
        expect(not os.path.exists(os.path.dirname(self.data_dir)), "an empty Corvane folder stays")
        expect(not self.credential_present(), "the device token stays")

    def silent_uninstall_removing_data(self):
        # Managed removals ask for the same with /REMOVEDATA: install, run once (settings, log),
        # remove.
        self.install("the third install")
        self.app = self.launch_installed()
        self.screen_when("the pairing view (the pairing went with the data)", pairing_view, 60)
        self.exit_program()
        expect(os.path.exists(os.path.join(self.data_dir, "settings.json")), "no settings.json")
        # A junction in the data folder leads to the user's own files: they stay. Wine before
        # 9 cannot make one (its mklink fails); the rule is then not exercised, and says so.
        kept = os.path.join(self.profile, "flight-notes")
        os.makedirs(kept, exist_ok=True)
        with open(os.path.join(kept, "notes.txt"), "w") as f:
            f.write("mine")
        junction = f"{self.win_profile}\\AppData\\Roaming\\Corvane\\Skyloom\\notes"
        status, out = harness.run_wine(self.h.env, "cmd", "/c", "mklink", "/j", junction,
                                       f"{self.win_profile}\\flight-notes", timeout_s=60)
        has_junction = status == 0 and os.path.exists(
            os.path.join(self.data_dir, "notes", "notes.txt"))
        if not has_junction:
            print(f"     no junction under this Wine ({out.strip()}): "
                  "the data folder's junction rule is not exercised")
            shutil.rmtree(os.path.join(self.data_dir, "notes"), ignore_errors=True)
        # Another copy of the program (a portable one) starts at sign-in: its entry stays.
        portable = '"C:\\Tools\\Skyloom\\CorvaneSkyloom.exe" --tray'
        subprocess.run(["wine", "reg", "add", RUN_KEY, "/v", VALUE_NAME, "/t", "REG_SZ", "/d",
                        portable, "/f"], env=self.h.env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.uninstall("/S", "/REMOVEDATA", data_goes=True)
        expect(not os.path.exists(os.path.dirname(self.data_dir)), "the data folder stays")
        expect(not has_junction or os.path.exists(os.path.join(kept, "notes.txt")),
               "removing the data followed the junction and took the user's files")
        expect((reg_query(self.h.env, RUN_KEY) or {}).get(VALUE_NAME) == ("REG_SZ", portable),
               "the uninstaller took another copy's sign-in entry")
        subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", VALUE_NAME, "/f"], env=self.h.env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
        self.expect_removed()
        shutil.rmtree(kept)

    def nothing_left_behind(self):
        after_registry = reg_export(self.h.env, os.path.join(self.h.dir, "after.reg"))
        after_files = file_tree(self.profile)
        added = sorted(line for line in after_registry - self.before_registry
                       if line not in STANDARD_KEYS and not WINE_VAULT.match(line)
                       and not CERTIFICATE_STORES.match(line))
        removed = sorted(self.before_registry - after_registry)
        expect(not added and not removed,
               f"registry differs: added {added[:10]}, removed {removed[:10]}")
        added = sorted(after_files - self.before_files - STANDARD_FOLDERS)
        removed = sorted(self.before_files - after_files)
        expect(not added and not removed, f"files differ: added {added[:10]}, removed {removed[:10]}")


STEPS = ["tls_front_end", "record_before", "silent_install", "upgrade_over_a_locked_program",
         "installed_program_pairs", "upgrade_while_running",
         "upgraded_program_still_paired", "same_version_while_running",
         "silent_uninstall_keeps_data",
         "reinstall_keeps_pairing", "packaged_program_refuses_plain_http",
         "uninstall_choosing_data_removal", "silent_uninstall_removing_data",
         "nothing_left_behind"]


def main():
    missing = [p for p in (SETUP, RELEASE_EXE, ICON) if not os.path.exists(p)]
    if missing:
        print("e2e installer: run `make release` first; missing: " + ", ".join(missing))
        return 2
    if not shutil.which("nginx") or not shutil.which("openssl"):
        print("e2e installer: run scripts/bootstrap; nginx or openssl is missing")
        return 2
    if not tls_front.in_private_namespace():
        return tls_front.rerun_in_private_namespace(__file__)
    # The harness copies a program into a folder of its own; here the installer puts the
    # release build in place, so the debug build is not needed.
    harness.EXE = RELEASE_EXE
    InstallerSuite.tls_folder = tempfile.mkdtemp(prefix="skyloom-installer-tls.")
    try:
        tls_front.make_certificates(InstallerSuite.tls_folder)
        tls_front.private_names_and_trust(InstallerSuite.tls_folder)
        # No notification area is needed: the window menu's Exit ends the program.
        return run_scenario("e2e installer", InstallerSuite, STEPS,
                            env={"CORVANE_SKYLOOM_NO_TRAY": "1"}, shot_prefix="failed-installer-")
    finally:
        if InstallerSuite.nginx and InstallerSuite.nginx.poll() is None:
            InstallerSuite.nginx.terminate()
            InstallerSuite.nginx.wait(timeout=10)
        tls_front.remove_trust()
        shutil.rmtree(InstallerSuite.tls_folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
