#!/usr/bin/env python3
"""Landing fidelity through the real program: CorvaneSkyloom.exe under Wine and Xvfb flies a late
flare (LFPG: -650 fpm eased to -110 fpm over the last 1.5 s, nothing held) at real speed through
the SimConnect replay and its frames, against the development service, and must give a verified
landing at its first contact, with a trace from the final approach only that reaches the contact
(its last value within 15 fpm of the recording's contact rate), and the completion card must draw
that trace under its texts. Prints the fidelity row and saves screenshots to build/e2e/: the screen
(landing-card.png), the card with its chart (landing-chart.png) and the status view
(landing-status-view.png).

Then the landing's report: the card's second line (G, bounces, crosswind) and its "Landing report"
button, the landing window with its figures and charts (landing-report.png), the logbook window
listing the landing (logbook.png), its row opening the same report, and "Export to CSV…" through
the save dialog into a file that Python's csv module reads back with the figures shown.

    python3 tests/e2e/e2e_landing.py [--keep]
    E2E_RECORDING=high_airfield.csv python3 tests/e2e/e2e_landing.py   # another recording
"""
import csv
import io
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, SHOTS, Failure, Scenario, expect, run_scenario, wait_for  # noqa: E402

FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
RECORDING = os.environ.get("E2E_RECORDING", "late_flare.csv")
CEILING_FT = 3000.0
# The trace's last value is the last frame in the air: within one frame (1/60 s) of the contact.
TRACE_END_TOLERANCE_FPM = 15
LEAD_IN_S = 50.0  # flight time streamed before the first contact
DOT = "\u00b7"
LANDING_WINDOW = "Corvane Skyloom \u2014 Landing report"
LOGBOOK_WINDOW = "Corvane Skyloom \u2014 Logbook"
EXPORT = "Export to CSV\u2026"


class Recording:
    """What a recording states and flies, read without the replay's own code."""

    def __init__(self, path):
        with open(path, newline="") as f:
            lines = f.read().splitlines()
        stated = [l for l in lines if l.startswith("# contact_fpm=")]
        if not stated:
            raise Failure(f"{path} states no contact_fpm")
        self.contact_fpm = int(stated[0].split("=", 1)[1])
        said = dict(l[2:].split("=", 1) for l in lines if l.startswith("# ") and "=" in l)
        self.contact_g = float(said.get("contact_g", "nan"))
        self.bounces = int(said.get("bounces", "0"))
        self.rows = list(csv.DictReader(l for l in lines if not l.startswith("#")))
        airborne = False
        self.contact = None
        for i, row in enumerate(self.rows):
            if row["SIM ON GROUND"] == "0":
                airborne = True
            elif airborne:
                self.contact = i
                break
        if self.contact is None:
            raise Failure(f"{path} never touches down")
        self.contact_s = float(self.rows[self.contact]["time_s"])
        self.approach = 0
        for i in range(self.contact):
            row = self.rows[i]
            if (row["SIM ON GROUND"] == "0" and float(row["PLANE ALTITUDE"]) >= CEILING_FT and
                    float(row["PLANE ALT ABOVE GROUND"]) >= CEILING_FT):
                self.approach = i

    def final_vs_range(self):
        """Vertical speeds (fpm) between the last moment above the ceiling and the contact; the
        replay moves in straight lines between rows, so the rows bound every value."""
        values = [float(r["VELOCITY WORLD Y"]) * 60.0
                  for r in self.rows[self.approach:self.contact + 1]]
        return min(values), max(values)


def crop(path, area, into):
    x, y, width, height = area
    subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", into],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def touchdown_sample(h):
    airborne = False
    for request in h.control("GET", "received")["requests"]:
        if not request["path"].endswith("/telemetry"):
            continue
        for sample in request["body"].get("samples", []):
            if sample.get("on_ground") is False:
                airborne = True
            elif sample.get("on_ground") is True and airborne:
                return sample
    return None


def completed_landing(scenario, timeout_s):
    """Waits for the completion card with its rate and returns the rate the service verified for
    its one completed flight, which the card must show."""
    s = scenario.screen_when(
        "the completion card with its rate",
        lambda s: s.starting("Flight Complete") and re.search(
            r"\nLanding rate: -?\d+ fpm$", s.starting("Flight Complete")[0]), timeout_s)
    shown = int(re.search(r"Landing rate: (-?\d+) fpm", s.starting("Flight Complete")[0]).group(1))
    completed = [f for f in scenario.h.control("GET", "flights")["flights"]
                 if f.get("state") == "completed"]
    expect(len(completed) == 1, f"completed flights: {completed}")
    verified = int(completed[0]["landing_rate_fpm"])
    expect(shown == verified, f"the card shows {shown}, the service verified {verified}")
    return verified


class Landing(Scenario):
    def __init__(self, h):
        super().__init__(h)
        self.recording = Recording(os.path.join(FLIGHTS, RECORDING))

    def start_and_pair(self):
        self.start()
        self.pair()

    def verified_landing(self):
        h, recording = self.h, self.recording
        verified = completed_landing(self, LEAD_IN_S + 90)
        self.verified = verified
        time.sleep(0.5)  # one pump pass, so the card is drawn before the picture
        s = h.screen()
        shot = os.path.join(SHOTS, "landing-card.png")
        h.screenshot(shot)
        card = self.check_touchdown_chart(shot, s)
        # The card alone, and the whole status view with it.
        crop(shot, card, os.path.join(SHOTS, "landing-chart.png"))
        crop(shot, s.dump["client"], os.path.join(SHOTS, "landing-status-view.png"))

        sample = touchdown_sample(h)
        expect(sample is not None, "no touchdown sample reached the service")
        trace = sample.get("vs_airborne") or []
        expect(trace, f"the touchdown sample carries no trace: {sample}")
        expect(abs(trace[-1] - recording.contact_fpm) <= TRACE_END_TOLERANCE_FPM,
               f"the trace ends at {trace[-1]} fpm, the recording touches down at "
               f"{recording.contact_fpm} fpm: {trace}")
        low, high = recording.final_vs_range()
        stray = [v for v in trace if v < low - 1 or v > high + 1]
        expect(not stray, f"values from outside the final approach ({low:.0f}..{high:.0f}): {stray}")
        # At the first contact: the touchdown sample is the first full read after it. Below the
        # capture ceiling a tick is the high-rate reads, the upload and the second's pause, so that
        # read comes at most one such cycle (under two seconds) after the contact: its ground speed
        # lies between the contact row's and the one two seconds on (the roll-out slows it every
        # second). A sample from further down the roll-out is the fault this catches.
        contact_t = float(recording.rows[recording.contact]["time_s"])
        after = next((r for r in recording.rows[recording.contact:]
                      if float(r["time_s"]) >= contact_t + 2.0), recording.rows[-1])
        at = recording.rows[recording.contact]
        expect(float(after["GROUND VELOCITY"]) - 1 <= sample["gs_kt"] <= float(at["GROUND VELOCITY"]),
               f"touchdown sample taken away from the first contact: {sample}")
        expect("SimConnect read failed" not in h.log(), "a read failed:\n" + h.log()[-2000:])

        print(f"{'recording':<20} {'contact (fpm)':>14} {'verified (fpm)':>14} {'difference':>11} "
              f"{'trace length':>13} {'last (fpm)':>11}")
        print(f"{RECORDING:<20} {recording.contact_fpm:>14} {verified:>14} "
              f"{verified - recording.contact_fpm:>11} {len(trace):>13} {trace[-1]:>11}")


    def window_shot(self, window, name):
        """The screen as NAME-screen.png and the window alone as NAME.png; returns the former."""
        time.sleep(0.5)  # one pump pass, so the window is drawn before the picture
        shot = os.path.join(SHOTS, f"{name}-screen.png")
        self.h.screenshot(shot)
        crop(shot, (window["x"], window["y"], window["width"], window["height"]),
             os.path.join(SHOTS, f"{name}.png"))
        return shot

    def report_and_logbook(self):
        h, recording = self.h, self.recording
        # The card's second line: "1.12 G · no bounces · 3 kt crosswind from the left".
        s = self.screen_when("the card's landing line", lambda s: [
            t for t in s.texts() if re.match(r"^\d+\.\d\d G " + DOT, t)], 20)
        [line] = [t for t in s.texts() if re.match(r"^\d+\.\d\d G " + DOT, t)]
        expect(("no bounces" if recording.bounces == 0 else "bounce") in line,
               f"the card says {line!r}, the recording bounces {recording.bounces} times")
        expect(s.button("Landing report"), "the card offers no landing report")
        time.sleep(0.5)
        shot = os.path.join(SHOTS, "landing-card-report-screen.png")
        h.screenshot(shot)
        x, y, width, height = self.check_touchdown_chart(shot, h.screen())
        # The card with its second line and its button under the chart.
        button = s.button("Landing report")
        bottom = button["rect"][1] + button["rect"][3] + 13 if button else y + height
        crop(shot, (x, y, width, max(height, bottom - y)),
             os.path.join(SHOTS, "landing-card-report.png"))
        g_card = float(line.split(" G")[0])
        expect(abs(g_card - recording.contact_g) <= 0.1,
               f"the card shows {g_card} G, the recording states {recording.contact_g} G")

        # The landing window from the card: figures and charts, each chart with its text.
        expect(h.ask("click Landing report")["ok"], "Landing report could not be pressed")
        [window] = self.windows_when("the landing window", LANDING_WINDOW, lambda w: len(w) == 1)
        texts = [c["text"] for c in window["controls"] if c["visible"]]
        for label in ("Landing rate", "Peak G", "Bounces", "Speed at contact", "Crosswind"):
            expect(label in texts, f"the landing window lacks {label!r}: {texts}")
        rate = texts[texts.index("Landing rate") + 1]
        expect(rate.startswith(f"{self.verified} fpm"), f"the landing window's rate {rate!r}, verified "
               f"{self.verified}")
        shot = self.window_shot(window, "landing-report")
        self.check_screenshot(shot, (window["x"], window["y"], window["width"], window["height"]),
                              [])
        expect(h.ask(f"wclose {LANDING_WINDOW}|0")["ok"], "the landing window could not be closed")
        wait_for("the landing window to close", lambda: not self.windows(LANDING_WINDOW), 20)

        # The logbook: the landing listed; its row opens the same report.
        expect(h.ask("click Logbook")["ok"], "Logbook could not be pressed")
        [book] = self.windows_when("the logbook window", LOGBOOK_WINDOW, lambda w: len(w) == 1)
        rows = [c["text"] for c in book["controls"]
                if c["visible"] and c["class"] == "Button" and f" {DOT} " in c["text"]]
        expect(len(rows) == 1, f"logbook rows: {rows}")
        expect(f"{self.verified} fpm" in rows[0] and "LFPG" in rows[0] and f"{g_card:.2f} G" in rows[0],
               f"the logbook row {rows[0]!r}")
        self.window_shot(book, "logbook")
        expect(h.ask(f"wclick {LOGBOOK_WINDOW}|0|{rows[0]}")["ok"], "the row could not be pressed")
        self.windows_when("the row's landing window", LANDING_WINDOW, lambda w: len(w) == 1)
        expect(h.ask(f"wclose {LANDING_WINDOW}|0")["ok"], "the landing window could not be closed")

        # The export, through the save dialog, read back by Python's csv module.
        target = os.path.join(SHOTS, "landings.csv")
        if os.path.exists(target):
            os.remove(target)
        expect(h.ask(f"wclick {LOGBOOK_WINDOW}|0|{EXPORT}")["ok"], "Export could not be pressed")
        wait_for("the save dialog", lambda: h.ask("dialog")["open"], 15)
        expect(h.ask("dialog_save Z:" + target.replace("/", "\\"))["ok"],
               "the file name could not be given")
        self.log_when("the export", "Exported 1 landings to", 15)
        with open(target, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.DictReader(f))
        expect(len(rows) == 1, f"exported rows: {rows}")
        row = rows[0]
        print("exported:", dict(row))
        expected = {"Arrival": "LFPG", "Landing rate (fpm)": str(self.verified), "Rate": "verified",
                    "Peak G": f"{g_card:.2f}", "Bounces": str(recording.bounces)}
        wrong = {k: row.get(k) for k, v in expected.items() if row.get(k) != v}
        expect(not wrong, f"the export holds {wrong}, expected {expected}")
        expect(os.path.exists(os.path.join(h.data_dir(), "landings.logbook")),
               "no logbook in the data folder")


def main():
    recording = Recording(os.path.join(FLIGHTS, RECORDING))
    env = {
        "CORVANE_SKYLOOM_NO_TRAY": "1",
        "SIMREPLAY_SPEED": "1",
        "SIMREPLAY_START_S": str(max(0.0, recording.contact_s - LEAD_IN_S)),
        "SIMREPLAY_FLIGHT": "Z:" + os.path.join(FLIGHTS, RECORDING).replace("/", "\\"),
    }
    return run_scenario("e2e landing", Landing,
                        ["start_and_pair", "verified_landing", "report_and_logbook",
                         "exit_from_window_menu"], env=env,
                        shot_prefix="failed-landing-")


if __name__ == "__main__":
    sys.exit(main())
