#!/usr/bin/env python3
"""The update installed end to end, under Wine: the real per-user installer of this version
(VERSION) is installed, the installed program pairs with the development service, two settings
are changed in its Settings window and a recorded flight streams from the SimConnect replay; the
service then offers, in a feed signed by a key made for the run, the real installer of the same
sources built as the next patch version. The program finds it from the tray's "Check for
updates", downloads and verifies it, and "Restart to update" waits while the flight is active and
the simulator attached; after the landing and the simulator's close the program puts its journal
on the disk, starts the installer silently and ends; the installer puts the new version in place
and starts it, and the new version runs paired (no pairing window, the service hears it with the
same device) with its settings, journal and logbook kept. Prints a before/after summary.

The two programs are packaged executables (the windows-release preset's settings) built with
SKYLOOM_TRUST_UPDATE_TEST_KEY, so that they trust the run's key as development builds do; the
newer one also with SKYLOOM_VERSION_OVERRIDE. Nothing else differs from what `make release`
builds, whose output this scenario leaves alone. The builds go to build/windows-update-from and
build/windows-update-to, the installers to build/update-test/.

The packaged program talks https only: the service is behind nginx with a test authority, in a
network and mount namespace of the scenario's own (tests/e2e/tls_front.py).

    python3 tests/e2e/e2e_update_install.py [-j N] [--no-build] [--keep]
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (BUILD, DASH, SIMCONNECT, expect, pairing_view, run_scenario,  # noqa: E402
                     status_view, wait_for)
from e2e_outage import JOURNAL, journal_samples  # noqa: E402
from installed import RUN_KEY, UNINSTALL_KEY, VALUE_NAME, InstalledScenario, reg_query  # noqa: E402
import tls_front  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import release  # noqa: E402
from pe_file import PeFile  # noqa: E402

VERSION = release.version()
_major, _minor, _patch = (int(p) for p in VERSION.split("."))
NEWER = f"{_major}.{_minor}.{_patch + 1}"
OUT = os.path.join(BUILD, "update-test")
# Both builds sit two folders under the tree, as build/windows-release does, so that the
# compiler cache finds every object the release build compiled.
BUILDS = {VERSION: os.path.join(BUILD, "windows-update-from"),
          NEWER: os.path.join(BUILD, "windows-update-to")}
PORT = 8443
BASE = f"https://{tls_front.NAME}:{PORT}"
READY = f"Skyloom {NEWER} is ready {DASH} it installs when you are not flying"
PUBLISHED = "2026-12-18T06:00:00Z"
SETTINGS = "Skyloom settings"
START_WITH_WINDOWS = "Start Corvane Skyloom with Windows (starts minimised to tray)"
CHECK_AUTOMATICALLY = "Check for updates automatically"
# The tray menu's items from 0: Open Corvane Skyloom, Open Corvane, Diagnostics, Settings, Check
# for updates, Exit.
TRAY_SETTINGS = 3
TRAY_CHECK_FOR_UPDATES = 4
LOGBOOK = "landings.logbook"
LOGBOOK_HEADER_BYTES = 16
# The recorded flight: a landing 90 s after the engine starts (time to find the update and
# ask for it), then the simulator closes 25 s of flight time after the touchdown.
FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
RECORDING = "late_flare.csv"
CONTACT_S = 92.45
LEAD_IN_S = 90.0
QUIT_AFTER_CONTACT_S = 25.0


def setup_path(version):
    return os.path.join(OUT, f"CorvaneSkyloom-{version}-setup.exe")


def build_installers(jobs):
    """The two installers, from the release preset's settings plus the test builds' switches;
    timed, as this is the scenario's share of the build."""
    epoch = release.source_date_epoch()
    release.prepare_output(OUT)
    for version, folder in BUILDS.items():
        started = time.monotonic()
        override = version if version != VERSION else ""
        subprocess.run(["cmake", "--preset", release.PRESET, "-B", folder,
                        "-DSKYLOOM_TRUST_UPDATE_TEST_KEY=ON",
                        f"-DSKYLOOM_VERSION_OVERRIDE={override}"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", folder, "-j", str(jobs), "--target",
                        "CorvaneSkyloom"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        stage = os.path.join(OUT, f"stage-{version}")
        os.makedirs(stage)
        exe = release.stamped_exe(stage, epoch, os.path.join(folder, "src", "CorvaneSkyloom.exe"))
        release.write_installer(setup_path(version), version, exe, epoch,
                                os.path.join(folder, "src", "skyloom.ico"))
        print(f"e2e-update-install: {os.path.basename(setup_path(version))} built in "
              f"{time.monotonic() - started:.0f} s")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL)


class UpdateInstall(InstalledScenario):
    folder = None  # the run's certificates, keys and served files, set before the run
    nginx = None

    def __init__(self, h):
        super().__init__(h)
        self.before = {}
        self.summary = []

    @property
    def served(self):
        return os.path.join(self.folder, "served")

    def data_file(self, name):
        return os.path.join(self.data_dir, name)

    def read(self, name):
        with open(self.data_file(name), "rb") as f:
            return f.read()

    def device(self):
        devices = self.h.control("GET", "received")["devices"]
        expect(len(devices) == 1, f"the service knows {len(devices)} devices")
        return devices[0]

    def installed_version(self):
        return PeFile.read(os.path.join(self.install_dir, "CorvaneSkyloom.exe")) \
            .version_strings().get("ProductVersion")

    # ---- the steps ----------------------------------------------------------------------

    def front_end(self):
        UpdateInstall.nginx = tls_front.start_nginx(self.folder, self.h.port, {"trusted": PORT})
        self.h.env["CORVANE_API_BASE"] = BASE
        self.h.env["CORVANE_UPDATE_TEST_KEY"] = "Z:" + os.path.join(self.folder, "trusted.pub.pem")

    def installs_this_version(self):
        self.install(f"the install of {VERSION}", setup_path(VERSION))
        values = reg_query(self.h.env, UNINSTALL_KEY) or {}
        expect(values.get("DisplayVersion") == ("REG_SZ", VERSION),
               f"DisplayVersion: {values.get('DisplayVersion')}")
        expect(self.installed_version() == VERSION, f"the program is {self.installed_version()}")
        # The simulator: the replay beside the installed program, as SimConnect.dll is found.
        shutil.copy(SIMCONNECT, self.install_dir)

    def pairs_and_changes_settings(self):
        self.app = self.launch_installed()
        self.screen_when("the pairing view", pairing_view, 60)
        self.pair()
        self.screen_when("the service reachable", lambda s: s.shows("Corvane API: connected"), 60)
        wait_for("the tray icon", lambda: self.h.ask("tray").get("icon"), 30)
        expect((reg_query(self.h.env, RUN_KEY) or {}).get(VALUE_NAME),
               "the first run did not register the Run value")
        expect(self.h.ask(f"tray_command {TRAY_SETTINGS}")["ok"], "the tray's Settings failed")
        self.windows_when("the settings window", SETTINGS, lambda w: len(w) == 1)
        for label, status in ((START_WITH_WINDOWS, "Start with Windows: Disabled"),
                              (CHECK_AUTOMATICALLY, None)):
            expect(self.h.ask(f"wclick {SETTINGS}|0|{label}")["ok"], f"{label!r} not clicked")

            def unticked(windows, label=label, status=status):
                controls = windows[0]["controls"]
                return (any(c["text"] == label and c["checked"] is False for c in controls) and
                        (status is None or any(c["text"] == status for c in controls)))
            self.windows_when(f"{label!r} unticked", SETTINGS, unticked)
        expect(self.h.ask(f"wclose {SETTINGS}|0")["ok"], "the settings window could not be closed")
        settings = self.read("settings.json").decode("utf-8")
        for key in ('"start_with_windows": false', '"check_for_updates": false'):
            expect(key in settings, f"settings.json lacks {key}: {settings}")
        expect(VALUE_NAME not in (reg_query(self.h.env, RUN_KEY) or {}), "the Run value stays")
        self.before["settings"] = settings
        self.before["device"] = self.device()

    def records_the_flight(self):
        wait_for("the recorded flight's samples at the service", lambda: any(
            f["state"] == "active" and len(f["samples"]) >= 5
            for f in self.h.control("GET", "flights")["flights"]), 60)

    def finds_downloads_and_verifies(self):
        os.makedirs(self.served, exist_ok=True)
        installer = os.path.join(self.served, os.path.basename(setup_path(NEWER)))
        shutil.copy(setup_path(NEWER), installer)
        feed = os.path.join(self.served, "stable.json")
        with open(feed, "wb") as f:
            f.write(release.feed_document(installer, NEWER, 1, BASE, "The same sources, newer.",
                                          "0.0.1", PUBLISHED))
        release.sign_feed(feed, os.path.join(self.folder, "trusted.key.pem"), feed + ".sig")
        expect(self.h.ask(f"tray_command {TRAY_CHECK_FOR_UPDATES}")["ok"],
               "the tray's Check for updates failed")
        self.log_when("the ready notification", f"Update notification: {READY}", 90)
        kept = os.path.join(self.data_dir, "updates", os.path.basename(installer))
        expect(os.path.exists(kept) and sha256(kept) == sha256(installer),
               "the verified installer is not the served one")
        self.screen_when("the ready line", lambda s: s.shows(READY) and
                         s.button("Restart to update"), 20)

    def waits_while_flying(self):
        flights = self.h.control("GET", "flights")["flights"]
        expect(any(f["state"] == "active" for f in flights), f"no active flight: {flights}")
        expect(self.h.ask("click Restart to update")["ok"],
               "Restart to update could not be pressed")
        self.log_when("the wait for the flight's end", "Restart to update: waits", 15)

    def installs_after_the_landing(self):
        # The touchdown ends the flight at the service; the simulator closes 25 s later.
        wait_for("the landing", lambda: any(
            f["state"] == "completed" for f in self.h.control("GET", "flights")["flights"]), 150)
        log = self.h.log()
        expect("Installing update" not in log, "the update was installed during the flight")
        self.log_when("the installation", f"Installing update {NEWER}", 180)
        status = harness.wait_exit(self.app, f"{VERSION} after starting the installer", 60)
        expect(status == 0, f"{VERSION} ended with {status}")
        # What the old version left, read at once: the installer is still at work.
        run = self.h.log()[self.h.log().rindex(f"Installing update {NEWER}"):]
        expect("Skyloom engine stopped" in run and "exited cleanly" in run and
               run.index("Skyloom engine stopped") < run.index("exited cleanly"),
               f"the exit after the installer's start: {run[-600:]!r}")
        self.before["journal"] = journal_samples(self.data_file(JOURNAL))
        self.before["logbook"] = self.read(LOGBOOK)
        expect(self.before["logbook"].startswith(b"SKYLOOML") and
               len(self.before["logbook"]) > LOGBOOK_HEADER_BYTES,
               "the landing is not in the logbook")

    def new_version_runs_paired(self):
        wait_for(f"the installed program to become {NEWER}", lambda: (
            reg_query(self.h.env, UNINSTALL_KEY) or {}).get("DisplayVersion") == ("REG_SZ", NEWER),
            120)
        expect(self.installed_version() == NEWER, f"the program is {self.installed_version()}")
        self.log_when(f"{NEWER} starting (the installer starts it)",
                      f"Corvane Skyloom v{NEWER} starting up", 120)
        wait_for("the new version's process", self.h.program_pid, 30)
        started = self.h.log().rindex(f"v{NEWER} starting up")
        self.screen_when(f"the status view of {NEWER}, not the pairing view", status_view, 60)
        wait_for(f"{NEWER} to find its pairing",
                 lambda: "Existing paired device found" in self.h.log()[started:], 30)
        wait_for(f"a heartbeat naming {NEWER}", lambda: (
            self.device().get("last_heartbeat") or {}).get("skyloom_version") == NEWER, 90)
        after = self.device()
        expect(after["token"] == self.before["device"]["token"], "another device token")
        rows = self.diagnostics_rows()
        expect(rows.get("Skyloom version", "").startswith(NEWER + " "),
               f"Skyloom version reads {rows.get('Skyloom version')!r}")
        self.after_rows = rows

    def settings_journal_and_logbook_kept(self):
        settings = self.read("settings.json").decode("utf-8")
        expect(settings == self.before["settings"], f"settings.json changed: {settings}")
        expect(VALUE_NAME not in (reg_query(self.h.env, RUN_KEY) or {}),
               f"{NEWER} registered the Run value the pilot switched off")
        log = self.h.log()[self.h.log().rindex(f"v{NEWER} starting up"):]
        for trouble in ("Telemetry journal", "unreadable", "kept aside", "Logbook"):
            expect(f"WARNING  {trouble}" not in log, f"{NEWER} had trouble: {trouble}")
        # Whatever the old version had not sent is sent by the new one, for the same device.
        pending = self.before["journal"]
        wait_for("the journal's samples stored", lambda: set(pending) <= {
            s["recorded_at"] for f in self.h.control("GET", "flights")["flights"]
            for s in f["samples"]}, 60)
        # The new version may add a landing of its own (the replay flies again): the old ones
        # stay as they were.
        logbook = self.read(LOGBOOK)
        expect(logbook[:len(self.before["logbook"])] == self.before["logbook"],
               "the logbook's landings changed")
        # The installer that installed this version is of no more use.
        wait_for("the kept installer removed", lambda: not os.listdir(
            os.path.join(self.data_dir, "updates")), 60)
        self.summary = [
            f"before: {VERSION} installed (Apps & features {VERSION}, CorvaneSkyloom.exe "
            f"ProductVersion {VERSION}), paired, device token {self.before['device']['token']}",
            f"update: feed sequence 1 offers {NEWER} ({os.path.getsize(setup_path(NEWER)):,} "
            f"bytes, signed by the run's key); downloaded and verified; Restart to update waited "
            f"for the flight; installed after the landing and the simulator's close",
            f"after:  {NEWER} installed (Apps & features {NEWER}, ProductVersion {NEWER}, "
            f"diagnostics \"{self.after_rows.get('Skyloom version')}\"), started by the installer",
            f"kept:   pairing (no pairing window; heartbeats of {NEWER} from the same device "
            f"{self.device()['token']}); settings.json unchanged ({len(settings)} bytes: "
            f"start_with_windows false, check_for_updates false; no Run value); journal flushed "
            f"before the install ({len(pending)} unsent samples, read without error by {NEWER}); "
            f"logbook kept (the landing flown before the update, "
            f"{len(self.before['logbook'])} bytes, unchanged)",
        ]

    def exits(self):
        # The installer started this process: it is watched through its log and process id.
        expect(self.h.ask(f"syscommand {harness.EXIT_COMMAND}")["ok"], "Exit could not be chosen")
        wait_for("the new version's end", lambda: self.h.program_pid() is None, 30)
        lines = self.h.log().strip().splitlines()
        expect(lines[-1].endswith(harness.CLEAN_EXIT_LINE), f"last log line: {lines[-1:]}")
        for line in self.summary:
            print(f"     {line}")


STEPS = ["front_end", "installs_this_version", "pairs_and_changes_settings",
         "records_the_flight", "finds_downloads_and_verifies", "waits_while_flying",
         "installs_after_the_landing", "new_version_runs_paired",
         "settings_journal_and_logbook_kept", "exits"]


def in_namespace():
    folder = tempfile.mkdtemp(prefix="skyloom-update-install.")
    UpdateInstall.folder = folder
    try:
        tls_front.make_certificates(folder)
        tls_front.private_names_and_trust(folder)
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", os.path.join(folder, "trusted.key.pem"))
        openssl("pkey", "-in", os.path.join(folder, "trusted.key.pem"), "-pubout",
                "-out", os.path.join(folder, "trusted.pub.pem"))
        os.makedirs(os.path.join(folder, "served"))
        # The harness copies a program into a folder of its own; here the installers put theirs
        # in place.
        harness.EXE = os.path.join(OUT, f"stage-{VERSION}", "CorvaneSkyloom.exe")
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("-j", "--jobs", type=int, default=2)
        parser.add_argument("--no-build", action="store_true")
        env = {"SIMREPLAY_SPEED": "1",
               "SIMREPLAY_START_S": str(CONTACT_S - LEAD_IN_S),
               "SIMREPLAY_QUIT_AT": str(CONTACT_S + QUIT_AFTER_CONTACT_S),
               "SIMREPLAY_FLIGHT": "Z:" + os.path.join(FLIGHTS, RECORDING).replace("/", "\\")}
        return run_scenario("e2e-update-install", UpdateInstall, STEPS, env=env, parser=parser,
                            shot_prefix="failed-update-install-",
                            devserver_args=["--updates", os.path.join(folder, "served")])
    finally:
        if UpdateInstall.nginx and UpdateInstall.nginx.poll() is None:
            UpdateInstall.nginx.terminate()
            UpdateInstall.nginx.wait(timeout=10)
        tls_front.remove_trust()
        if "--keep" in sys.argv:
            print(f"e2e-update-install: keys, feeds and nginx logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    for tool in ("nginx", "openssl", "makensis"):
        if not shutil.which(tool):
            print(f"e2e-update-install: run scripts/bootstrap first; missing: {tool}")
            return 2
    if not tls_front.in_private_namespace():
        parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
        parser.add_argument("-j", "--jobs", type=int, default=2)
        parser.add_argument("--no-build", action="store_true")
        parser.add_argument("--keep", action="store_true")
        args = parser.parse_args()
        if not args.no_build:
            build_installers(args.jobs)
        return tls_front.rerun_in_private_namespace(__file__)
    return in_namespace()


if __name__ == "__main__":
    sys.exit(main())
