#!/usr/bin/env python3
"""Landing fidelity through the real program: CorvaneSkyloom.exe under Wine and Xvfb flies a late
flare (LFPG: -650 fpm eased to -110 fpm over the last 1.5 s, nothing held) at real speed through
the SimConnect replay and its frames, against the development service, and must give a verified
landing at its first contact, with a trace from the final approach only that reaches the contact
(its last value within 15 fpm of the recording's contact rate), and the completion card must draw
that trace under its texts. Prints the fidelity row and saves screenshots to build/e2e/: the screen
(landing-card.png), the card with its chart (landing-chart.png) and the status view
(landing-status-view.png).

    python3 tests/e2e/e2e_landing.py [--keep]
    E2E_RECORDING=high_airfield.csv python3 tests/e2e/e2e_landing.py   # another recording
"""
import csv
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, SHOTS, Failure, Scenario, expect, run_scenario  # noqa: E402

FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
RECORDING = os.environ.get("E2E_RECORDING", "late_flare.csv")
CEILING_FT = 3000.0
# The trace's last value is the last frame in the air: within one frame (1/60 s) of the contact.
TRACE_END_TOLERANCE_FPM = 15
LEAD_IN_S = 50.0  # flight time streamed before the first contact


class Recording:
    """What a recording states and flies, read without the replay's own code."""

    def __init__(self, path):
        with open(path, newline="") as f:
            lines = f.read().splitlines()
        stated = [l for l in lines if l.startswith("# contact_fpm=")]
        if not stated:
            raise Failure(f"{path} states no contact_fpm")
        self.contact_fpm = int(stated[0].split("=", 1)[1])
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


def main():
    recording = Recording(os.path.join(FLIGHTS, RECORDING))
    env = {
        "CORVANE_SKYLOOM_NO_TRAY": "1",
        "SIMREPLAY_SPEED": "1",
        "SIMREPLAY_START_S": str(max(0.0, recording.contact_s - LEAD_IN_S)),
        "SIMREPLAY_FLIGHT": "Z:" + os.path.join(FLIGHTS, RECORDING).replace("/", "\\"),
    }
    return run_scenario("e2e landing", Landing,
                        ["start_and_pair", "verified_landing", "exit_from_window_menu"], env=env,
                        shot_prefix="failed-landing-")


if __name__ == "__main__":
    sys.exit(main())
