#!/usr/bin/env python3
"""Landing fidelity through the real program: CorvaneSkyloom.exe under Wine and Xvfb flies the
high-airfield recording (Aspen, 7820 ft) at real speed through the SimConnect replay, against the
development service, and must give a verified landing at its first contact, at the recording's
rate within 10 fpm, with a trace from the final approach only. Prints the fidelity row and saves a
screenshot of the completion card to build/e2e/landing-card.png.

    python3 tests/e2e/e2e_landing.py [--keep] [--recording high_airfield.csv]
"""
import argparse
import csv
import os
import re
import shutil
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD, EXIT_COMMAND, ROOT, Failure, Harness, needed_files, wait_for  # noqa: E402
from run_e2e import LOCK_PORT, expect, port_free, status_view  # noqa: E402

FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
SHOTS = os.path.join(BUILD, "e2e")
CEILING_FT = 3000.0
TOLERANCE_FPM = 10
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


def fly(h, recording_name, recording):
    app = h.launch()
    s = wait_for("the pairing view", lambda: (lambda s: s if s.found and s.entry() else None)(
        h.screen()), 60)
    h.ask("settext " + h.code)
    expect(h.ask("click PAIR DEVICE")["ok"], "PAIR DEVICE could not be pressed")
    wait_for("the status view", lambda: status_view(h.screen()), 30)

    s = wait_for("the completion card with its rate",
                 lambda: (lambda s: s if s.starting("Flight Complete") and re.search(
                     r"\nLanding rate: -?\d+ fpm$", s.starting("Flight Complete")[0]) else None)(
                     h.screen()), LEAD_IN_S + 90)
    shown = int(re.search(r"Landing rate: (-?\d+) fpm", s.starting("Flight Complete")[0]).group(1))
    time.sleep(0.5)  # one pump pass, so the card is drawn before the picture
    h.screenshot(os.path.join(SHOTS, "landing-card.png"))

    completed = [f for f in h.control("GET", "flights")["flights"] if f.get("state") == "completed"]
    expect(len(completed) == 1, f"completed flights: {completed}")
    verified = int(completed[0]["landing_rate_fpm"])
    expect(shown == verified, f"the card shows {shown}, the service verified {verified}")
    expect(abs(verified - recording.contact_fpm) <= TOLERANCE_FPM,
           f"verified {verified} fpm, the recording touches down at {recording.contact_fpm} fpm")

    sample = touchdown_sample(h)
    expect(sample is not None, "no touchdown sample reached the service")
    trace = sample.get("vs_airborne") or []
    expect(trace, f"the touchdown sample carries no trace: {sample}")
    low, high = recording.final_vs_range()
    stray = [v for v in trace if v < low - 1 or v > high + 1]
    expect(not stray, f"values from outside the final approach ({low:.0f}..{high:.0f}): {stray}")
    # At the first contact: the touchdown sample's ground speed lies between the contact row's
    # and the next row's (the roll-out slows it every second).
    after = recording.rows[recording.contact + 1]
    at = recording.rows[recording.contact]
    expect(float(after["GROUND VELOCITY"]) - 1 <= sample["gs_kt"] <= float(at["GROUND VELOCITY"]),
           f"touchdown sample taken away from the first contact: {sample}")
    expect("SimConnect read failed" not in h.log(), "a read failed:\n" + h.log()[-2000:])

    print(f"{'recording':<20} {'contact (fpm)':>14} {'verified (fpm)':>14} {'difference':>11} "
          f"{'trace length':>13}")
    print(f"{recording_name:<20} {recording.contact_fpm:>14} {verified:>14} "
          f"{verified - recording.contact_fpm:>11} {len(trace):>13}")

    expect(h.ask(f"syscommand {EXIT_COMMAND}")["ok"], "Exit could not be chosen")
    status = app.wait(timeout=30)
    expect(status == 0, f"the program ended with {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--recording", default="high_airfield.csv")
    args = parser.parse_args()
    missing = [p for p in needed_files() if not os.path.exists(p)]
    if missing:
        print("e2e: build first; missing: " + ", ".join(missing))
        return 2
    recording = Recording(os.path.join(FLIGHTS, args.recording))
    started = time.monotonic()
    try:
        wait_for(f"port {LOCK_PORT} to be free", port_free, 120, 1.0)
    except Failure as error:
        print(f"e2e landing: {error}")
        return 1
    h = Harness(speed="1", start_s=str(max(0.0, recording.contact_s - LEAD_IN_S)))
    h.env["CORVANE_SKYLOOM_NO_TRAY"] = "1"
    shutil.copy(os.path.join(FLIGHTS, args.recording), h.app_dir)
    h.env["SIMREPLAY_FLIGHT"] = "Z:" + os.path.join(h.app_dir, args.recording).replace("/", "\\")
    failed = False
    try:
        h.boot_wine()
        h.start_devserver()
        fly(h, args.recording, recording)
    except Exception as error:
        failed = True
        print(f"FAIL landing: {error}")
        if not isinstance(error, Failure):
            traceback.print_exc()
        print("  log tail:\n    " + "\n    ".join(h.log().splitlines()[-15:]))
        h.screenshot(os.path.join(SHOTS, "failed-landing.png"))
    finally:
        h.close(keep=args.keep or failed)
    total = time.monotonic() - started
    if failed:
        print(f"e2e landing: FAILED after {total:.0f} s (run folder kept: {h.dir})")
        return 1
    print(f"e2e landing: passed in {total:.0f} s; card in {SHOTS}/landing-card.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
