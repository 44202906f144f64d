#!/usr/bin/env python3
"""The simulator as pilots fly it, through the real program: CorvaneSkyloom.exe under Wine and
Xvfb flies menu_quit.csv at real speed through the SimConnect replay, against the development
service. The pilot quits to the main menu on final at Innsbruck (SimStop; the menus read 0,0 on
the ground), then loads a flight on final at Sion and lands there. The window must say that
telemetry waits while in the menus; the service must receive no sample at 0,0 and no touchdown at
Innsbruck; the one verified landing is Sion's, at the recording's rate within 10 fpm, with a trace
from Sion's final only; the diagnostics report names the simulator.

    python3 tests/e2e/e2e_sim_state.py [--keep]
"""
import csv
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, Scenario, expect, run_scenario  # noqa: E402
from e2e_landing import completed_landing  # noqa: E402

FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
RECORDING = "menu_quit.csv"
TOLERANCE_FPM = 10
LEAD_IN_S = 25.0  # flight time streamed on the first final before the quit
MENUS = "Simulator menus \u2014 telemetry waits"
DIAGNOSTICS = "Corvane Skyloom diagnostics"


class Recording:
    """The quit, the new flight's start and its contact, read without the replay's own code."""

    def __init__(self, path):
        with open(path, newline="") as f:
            lines = f.read().splitlines()
        self.contact_fpm = int([l for l in lines if l.startswith("# contact_fpm=")][0].split("=")[1])
        self.rows = list(csv.DictReader(l for l in lines if not l.startswith("#")))
        self.quit_s = next(float(r["time_s"]) for r in self.rows if "SimStop" in r["EVENT"])
        self.start = next(i for i, r in enumerate(self.rows) if "SimStart" in r["EVENT"])
        self.contact = next(i for i in range(self.start, len(self.rows))
                            if self.rows[i]["SIM ON GROUND"] == "1")

    def vs_range(self, first, last):
        values = [float(r["VELOCITY WORLD Y"]) * 60.0 for r in self.rows[first:last + 1]]
        return min(values), max(values)


def uploaded_samples(h):
    for request in h.control("GET", "received")["requests"]:
        if request["path"].endswith("/telemetry"):
            yield from request["body"].get("samples", [])


RECORDING_FLOWN = Recording(os.path.join(FLIGHTS, RECORDING))


class SimState(Scenario):
    def start_and_pair(self):
        self.start()
        self.pair()

    def streams_the_first_final(self):
        self.screen_when("streaming on the first final",
                         lambda s: s.shows("Telemetry Streaming"), 40)

    def menus_wait(self):
        self.screen_when("the status view saying telemetry waits", lambda s: s.shows(MENUS),
                         LEAD_IN_S + 20)
        self.log_when("the menus in the log", "Simulator menus or loading", 10)
        for sample in uploaded_samples(self.h):
            expect(not (sample.get("lat") == 0 and sample.get("lon") == 0),
                   f"the menus' placeholder was uploaded: {sample}")
        flights = self.h.control("GET", "flights")["flights"]
        expect(not [f for f in flights if f.get("state") == "completed"],
               f"the quit on final completed a flight: {flights}")

    def lands_at_the_new_airport(self):
        h, recording = self.h, RECORDING_FLOWN
        verified = completed_landing(self, 200)
        expect(abs(verified - recording.contact_fpm) <= TOLERANCE_FPM,
               f"verified {verified} fpm, Sion's contact is {recording.contact_fpm} fpm")

        samples = list(uploaded_samples(h))
        placeholders = [x for x in samples if x.get("lat") == 0 and x.get("lon") == 0]
        expect(not placeholders, f"samples at 0,0 reached the service: {placeholders[:3]}")
        airborne, touchdown = False, None
        for sample in samples:
            if sample.get("on_ground") is False:
                airborne = True
            elif sample.get("on_ground") is True and airborne:
                touchdown = sample
                break
        expect(touchdown is not None, "no touchdown reached the service")
        expect(abs(touchdown["lat"] - 46.22) < 0.05, f"the touchdown is not at Sion: {touchdown}")
        low, high = recording.vs_range(recording.start, recording.contact)
        stray = [v for v in touchdown.get("vs_airborne", []) if v < low - 1 or v > high + 1]
        expect(touchdown.get("vs_airborne"), f"the touchdown carries no trace: {touchdown}")
        expect(not stray, f"values from outside Sion's final ({low:.0f}..{high:.0f}): {stray}")

        log = h.log()
        expect(log.count("Simulator menus or loading") == 1,
               "one line for the menus, not one a second:\n" + log[-3000:])
        expect("SimConnect read failed" not in log, "a read failed:\n" + log[-2000:])
        uploaded = len(samples)
        print(f"{RECORDING}: {uploaded} samples uploaded, none at 0,0; verified {verified} fpm "
              f"(contact {recording.contact_fpm} fpm), trace {len(touchdown['vs_airborne'])}")

    def diagnostics_name_the_simulator(self):
        expect(self.h.ask("click Diagnostics")["ok"], "Diagnostics could not be pressed")

        def simconnect_row(windows):
            for window in windows:
                for control in window["controls"]:
                    if control["class"].lower() == "edit":
                        for line in control["text"].replace("\r\n", "\n").split("\n"):
                            if line.startswith("SimConnect "):
                                return line
            return None

        self.windows_when("the SimConnect row naming the simulator", DIAGNOSTICS,
                          lambda ws: "(MSFS 2020, version 11)" in (simconnect_row(ws) or ""), 20)


def main():
    recording = RECORDING_FLOWN
    env = {
        "CORVANE_SKYLOOM_NO_TRAY": "1",
        "SIMREPLAY_SPEED": "1",
        "SIMREPLAY_START_S": str(max(0.0, recording.quit_s - LEAD_IN_S)),
        "SIMREPLAY_FLIGHT": "Z:" + os.path.join(FLIGHTS, RECORDING).replace("/", "\\"),
    }
    return run_scenario("e2e simulator state", SimState,
                        ["start_and_pair", "streams_the_first_final", "menus_wait",
                         "lands_at_the_new_airport", "diagnostics_name_the_simulator",
                         "exit_from_window_menu"], env=env,
                        shot_prefix="failed-sim-state-")


if __name__ == "__main__":
    sys.exit(main())
