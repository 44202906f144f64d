#!/usr/bin/env python3
"""Updates end to end: the development build of CorvaneSkyloom.exe under Wine checks the signed
feed that the development service serves through nginx (https, as the feed's rules require),
with a test key made for the run (CORVANE_UPDATE_TEST_KEY) and feeds written and signed by
scripts/release.py's own functions.

Steps: a feed signed by a key the program does not trust is refused; a feed naming an installer
whose bytes were changed on the server is refused after the download, and no installer is kept or
run; an older feed sent again (a lower sequence) is refused; then a good feed of a newer version
is found from the tray's "Check for updates", downloaded, verified and announced ("Skyloom X.Y.Z
is ready — it installs when you are not flying"); "Restart to update" while the paired program
has an active flight (the service's; no simulator runs) waits; once the service ends the flight,
the program puts its journal on the disk, runs the installer silently and ends. Each refusal is one WARNING "Update feed refused: ..."
and leaves nothing under the installer's name and nothing run.

The installer is a stand-in made with makensis for the run: it only writes, silently, which
arguments it was started with beside itself, so the scenario sees that it ran and how. Installing
a real newer build is e2e_update_install.py's part (in `make test-release`).

Runs in its own network and mount namespace, as e2e_tls.py does.

    python3 tests/e2e/e2e_updates.py [--keep]
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import DASH, Scenario, expect, pairing_view, run_scenario, status_view, wait_for  # noqa: E402,F401
from tls_front import (NAME, in_private_namespace, make_certificates,  # noqa: E402
                       private_names_and_trust, remove_trust, rerun_in_private_namespace,
                       start_nginx)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import release  # noqa: E402

with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as _f:
    VERSION = _f.readline().strip()
_major, _minor, _patch = (int(p) for p in VERSION.split("."))
NEWER = f"{_major}.{_minor}.{_patch + 1}"
PORT = 8443
BASE = f"https://{NAME}:{PORT}"
INSTALLER = f"CorvaneSkyloom-{NEWER}-setup.exe"
READY = f"Skyloom {NEWER} is ready {DASH} it installs when you are not flying"
REFUSED = "Update feed refused: "
# The tray menu's "Check for updates", from 0.
TRAY_CHECK_FOR_UPDATES = 4
PUBLISHED = "2026-12-18T06:00:00Z"

# 64-bit, as the program's own installer: the scenario's Wine prefix runs no 32-bit programs.
STAND_IN = r"""
Unicode true
Target amd64-unicode
SilentInstall silent
OutFile "{out}"
RequestExecutionLevel user
Section
  FileOpen $0 "$EXEDIR\installer-ran.txt" w
  FileWrite $0 "$CMDLINE"
  FileClose $0
SectionEnd
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL)


class UpdatesScenario(Scenario):
    folder = None  # the run's certificates, keys and served files, set before the run
    nginx = None

    @property
    def served(self):
        return os.path.join(self.folder, "served")

    def publish(self, version, sequence, key, installer_bytes=None):
        """Writes stable.json and its signature by `key`; the served installer is the stand-in,
        or `installer_bytes` in its place once the feed is written."""
        installer = os.path.join(self.served, INSTALLER)
        shutil.copy(os.path.join(self.folder, "stand-in.exe"), installer)
        data = release.feed_document(installer, version, sequence, BASE, "Fixes.", "0.0.1",
                                     PUBLISHED)
        feed = os.path.join(self.served, "stable.json")
        with open(feed, "wb") as f:
            f.write(data)
        release.sign_feed(feed, os.path.join(self.folder, f"{key}.key.pem"), feed + ".sig")
        if installer_bytes is not None:
            with open(installer, "wb") as f:
                f.write(installer_bytes)

    def kept_installers(self):
        folder = os.path.join(self.h.data_dir(), "updates")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def ran(self):
        return os.path.exists(os.path.join(self.h.data_dir(), "updates", "installer-ran.txt"))

    def check_and_expect(self, what, line):
        log_before = len(self.h.log())
        expect(self.h.ask(f"tray_command {TRAY_CHECK_FOR_UPDATES}")["ok"],
               "the tray's Check for updates could not be chosen")
        found = wait_for(what, lambda: next(
            (entry for entry in self.h.log()[log_before:].splitlines() if line in entry), None), 60)
        return found, self.h.log()[log_before:]

    def front_end(self):
        UpdatesScenario.nginx = start_nginx(self.folder, self.h.port, {"trusted": PORT})

    def starts_paired(self):
        self.h.env["CORVANE_API_BASE"] = BASE
        self.h.env["CORVANE_UPDATE_TEST_KEY"] = "Z:" + os.path.join(self.folder, "trusted.pub.pem")
        # Only the checks the scenario asks for: the switch leaves the tray's Check for updates on.
        with open(os.path.join(self.h.data_dir(), "settings.json"), "w") as f:
            f.write('{\n  "check_for_updates": false\n}')
        self.start()
        self.pair()
        self.screen_when("Corvane API: connected", lambda s: s.shows("Corvane API: connected"), 60)
        wait_for("the tray icon", lambda: self.h.ask("tray").get("icon"), 30)

    def wrong_key_refused(self):
        self.publish(NEWER, 10, "stranger")
        line, _ = self.check_and_expect("the wrong key's refusal", REFUSED)
        expect("not by a trusted key" in line, f"refused for another reason: {line}")
        expect(self.kept_installers() == [] and not self.ran(), "something was kept or run")
        print(f"e2e-updates: wrong key: {line.split('  ', 2)[-1].strip()}")

    def tampered_installer_refused(self):
        with open(os.path.join(self.folder, "stand-in.exe"), "rb") as f:
            tampered = bytearray(f.read())
        tampered[len(tampered) // 2] ^= 0x01
        self.publish(NEWER, 20, "trusted", bytes(tampered))
        line, log = self.check_and_expect("the tampered installer's refusal", REFUSED)
        expect("SHA-256 is not the feed's" in line, f"refused for another reason: {line}")
        expect(log.count(REFUSED) == 1, f"more than one refusal: {log}")
        expect(self.kept_installers() == [] and not self.ran(), "something was kept or run")
        print(f"e2e-updates: tampered installer: {line.split('  ', 2)[-1].strip()}")

    def replayed_feed_refused(self):
        self.publish(NEWER, 19, "trusted")
        line, _ = self.check_and_expect("the replayed feed's refusal", REFUSED)
        expect("an old feed was sent again" in line, f"refused for another reason: {line}")
        expect(self.kept_installers() == [] and not self.ran(), "something was kept or run")
        print(f"e2e-updates: replayed feed: {line.split('  ', 2)[-1].strip()}")

    def newer_build_found_and_ready(self):
        self.publish(NEWER, 21, "trusted")
        self.check_and_expect("the ready notification", f"Update notification: {READY}")
        expect(self.kept_installers() == [INSTALLER], f"kept: {self.kept_installers()}")
        expect(not self.ran(), "the installer ran before it was asked to")
        self.screen_when("the ready line", lambda s: s.shows(READY) and s.button("Restart to update"),
                         20)
        print(f"e2e-updates: {NEWER} downloaded and verified; the window offers Restart to update")

    def waits_while_flying_then_installs(self):
        flights = self.h.control("GET", "flights")["flights"]
        expect(any(f["state"] == "active" for f in flights), f"no active flight: {flights}")
        expect(self.h.ask("click Restart to update")["ok"], "Restart to update could not be pressed")
        self.log_when("the wait for the flight's end", "Restart to update: waits", 15)
        expect(not self.ran(), "the installer ran during a flight")
        self.h.control("DELETE", "flights")
        self.log_when("the installation", f"Installing update {NEWER}", 90)
        self.expect_clean_exit("the program after starting the installer")
        marker = os.path.join(self.h.data_dir(), "updates", "installer-ran.txt")
        wait_for("the installer's run", lambda: os.path.exists(marker), 30)
        with open(marker, "rb") as f:
            ran_with = f.read().decode("latin-1")
        expect(ran_with.rstrip().endswith("/S /RESTART"),
               f"the installer was not started silently, to restart the program: {ran_with!r}")
        log = self.h.log()
        expect(log.index("Installing update") < log.rindex("exited cleanly"),
               "the program did not end after starting the installer")
        print(f"e2e-updates: installed after the flight; the installer ran silently {ran_with!r}")


STEPS = ["front_end", "starts_paired", "wrong_key_refused", "tampered_installer_refused",
         "replayed_feed_refused", "newer_build_found_and_ready",
         "waits_while_flying_then_installs"]


def in_namespace():
    for tool in ("nginx", "openssl", "makensis"):
        if not shutil.which(tool):
            print(f"e2e-updates: run scripts/bootstrap first; missing: {tool}")
            return 2
    folder = tempfile.mkdtemp(prefix="skyloom-updates.")
    UpdatesScenario.folder = folder
    try:
        make_certificates(folder)
        private_names_and_trust(folder)
        for key in ("trusted", "stranger"):
            openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", os.path.join(folder, f"{key}.key.pem"))
        openssl("pkey", "-in", os.path.join(folder, "trusted.key.pem"), "-pubout",
                "-out", os.path.join(folder, "trusted.pub.pem"))
        script = os.path.join(folder, "stand-in.nsi")
        with open(script, "w") as f:
            f.write(STAND_IN.format(out=os.path.join(folder, "stand-in.exe")))
        subprocess.run(["makensis", "-V1", script], check=True)
        os.makedirs(os.path.join(folder, "served"))
        # No simulator: the flight that holds the update back is the service's active flight.
        return run_scenario("e2e-updates", UpdatesScenario, STEPS,
                            env={"SIMREPLAY_NOT_RUNNING": "1"},
                            devserver_args=["--updates", os.path.join(folder, "served")])
    finally:
        if UpdatesScenario.nginx and UpdatesScenario.nginx.poll() is None:
            UpdatesScenario.nginx.terminate()
            UpdatesScenario.nginx.wait(timeout=10)
        remove_trust()
        if "--keep" in sys.argv:
            print(f"e2e-updates: keys, feeds and nginx logs kept in {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


def main():
    if not in_private_namespace():
        return rerun_in_private_namespace(__file__)
    return in_namespace()


if __name__ == "__main__":
    sys.exit(main())
