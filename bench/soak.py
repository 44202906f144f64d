#!/usr/bin/env python3
"""The long-haul soak: the real CorvaneSkyloom.exe under Wine streams a long replayed cruise for
SOAK_MINUTES of real time (an hour by default) while the service drops out for 90 s, the PC
sleeps and resumes, the log is rotated and the telemetry journal is compacted after each outage.
Every ten minutes it prints the program's private memory, kernel handles, windows, threads, the
log's size (with its backups) and the journal's; at the end it checks that none of them grew after
the first ten minutes beyond the margins below.

    python3 bench/soak.py [--minutes 60] [--keep]        # make soak
"""
import argparse
import glob
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import (Scenario, expect, pairing_view, run_scenario, status_view,  # noqa: E402
                     wait_for)

MINUTES = 60
REPORT_EVERY_S = 600
OUTAGE_EVERY_S = 600
OUTAGE_S = 90
# Growth allowed after the first report.
MEMORY_MARGIN_MB = 2.0
HANDLE_MARGIN = 10
THREAD_MARGIN = 2
# The log is bounded by its rotation (1 MB and three backups); the journal holds only what waits.
LOG_LIMIT_MB = 4.1
JOURNAL_LIMIT_MB = 1.0

HEADER = ("time_s,PLANE LATITUDE,PLANE LONGITUDE,PLANE ALTITUDE,PLANE ALT ABOVE GROUND,"
          "AIRSPEED INDICATED,GROUND VELOCITY,VELOCITY WORLD Y,VERTICAL SPEED,"
          "PLANE HEADING DEGREES TRUE,SIM ON GROUND,NUMBER OF ENGINES,GENERAL ENG COMBUSTION:1,TITLE")


def write_cruise(path, seconds):
    """A cruise at FL350 heading east across the Atlantic, a row a minute, long enough for the run."""
    with open(path, "w") as out:
        out.write("# A320, a long cruise at FL350 for the soak\n" + HEADER + "\n")
        for minute in range(seconds // 60 + 2):
            lon = -30.0 + minute * 0.12
            out.write(f"{minute * 60},50.0,{lon:.4f},35000,35000,250,460,0,0,1.5708,0,2,1,"
                      "Airbus A320neo Asobo\n")


class Soak(Scenario):
    def program_pid(self):
        pid = self.h.program_pid()
        expect(pid is not None, "no CorvaneSkyloom.exe process")
        return pid

    def figures(self):
        counts = self.h.ask("resources")
        expect(counts.get("found"), "the probe could not read the program")
        with open(f"/proc/{self.program_pid()}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key == "RssAnon":
                    counts["private_mb"] = int(value.split()[0]) / 1024
                elif key == "Threads":
                    counts["threads"] = int(value)
        data = self.h.data_dir()
        counts["log_mb"] = sum(os.path.getsize(p) for p in
                               glob.glob(os.path.join(data, "logs", "skyloom.log*"))) / 1e6
        journal = os.path.join(data, "telemetry.journal")
        counts["journal_mb"] = os.path.getsize(journal) / 1e6 if os.path.exists(journal) else 0.0
        return counts

    def start_streaming(self):
        self.start(view=pairing_view)
        self.pair()
        self.screen_when("streaming", lambda s: status_view(s) and s.shows("Telemetry Streaming"), 60)

    def soak(self):
        started = time.monotonic()
        rows = []
        next_report = 0.0
        next_outage = 120.0
        rotated = False
        while True:
            elapsed = time.monotonic() - started
            expect(self.app.poll() is None, f"the program ended after {elapsed:.0f} s")
            if elapsed >= next_report:
                figures = self.figures()
                rows.append((elapsed, figures))
                print(f"     {elapsed / 60:5.1f} min  private {figures['private_mb']:6.1f} MB  "
                      f"handles {figures['handles']:4}  windows {figures['windows']:3}  "
                      f"threads {figures['threads']:3}  log {figures['log_mb']:5.2f} MB  "
                      f"journal {figures['journal_mb']:6.3f} MB", flush=True)
                next_report += REPORT_EVERY_S
                if elapsed >= MINUTES * 60:
                    break
            if elapsed >= next_outage:
                # The service goes away, the PC sleeps and wakes during it, and it comes back.
                self.h.control("POST", "faults", {"kind": "status", "status": 503,
                                                  "for_s": OUTAGE_S})
                time.sleep(OUTAGE_S / 2)
                self.h.ask("resume")
                next_outage += OUTAGE_EVERY_S
            if not rotated and elapsed >= 1200:
                # The log near its limit: the program's next records rotate it.
                log = os.path.join(self.h.data_dir(), "logs", "skyloom.log")
                with open(log, "ab") as out:
                    out.write(b"#" * max(0, 999_000 - os.path.getsize(log)) + b"\r\n")
                rotated = True
            time.sleep(5)
        first = rows[1][1] if len(rows) > 1 else rows[0][1]
        last = rows[-1][1]
        expect(last["private_mb"] <= first["private_mb"] + MEMORY_MARGIN_MB,
               f"private memory {first['private_mb']:.1f} to {last['private_mb']:.1f} MB")
        expect(last["handles"] <= first["handles"] + HANDLE_MARGIN,
               f"handles {first['handles']} to {last['handles']}")
        expect(last["threads"] <= first["threads"] + THREAD_MARGIN,
               f"threads {first['threads']} to {last['threads']}")
        expect(last["windows"] <= first["windows"], f"windows {first['windows']} to {last['windows']}")
        expect(max(r[1]["log_mb"] for r in rows) <= LOG_LIMIT_MB, "the log outgrew its rotation")
        expect(max(r[1]["journal_mb"] for r in rows) <= JOURNAL_LIMIT_MB, "the journal kept growing")
        log = self.h.log()
        expect(rotated and "skyloom.log.1" in " ".join(os.listdir(os.path.join(self.h.data_dir(), "logs"))),
               "the log did not rotate")
        print(f"     {len(rows)} readings; outages, resumes and a rotation survived; "
              f"{log.count('ERROR')} ERROR lines")

    def clean_exit(self):
        expect(self.h.ask("wmclose")["ok"], "WM_CLOSE could not be posted")
        self.expect_clean_exit()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="soak: a long flight under Wine")
    parser.add_argument("--minutes", type=int, default=MINUTES)
    known, _ = parser.parse_known_args()
    MINUTES = known.minutes
    flight = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "soak-cruise.csv")
    os.makedirs(os.path.dirname(flight), exist_ok=True)
    write_cruise(flight, MINUTES * 60 + 600)
    sys.exit(run_scenario("soak", Soak, ["start_streaming", "soak", "clean_exit"], parser=parser,
                          env={"SIMREPLAY_FLIGHT": "Z:" + os.path.abspath(flight).replace("/", "\\"),
                               "SIMREPLAY_SPEED": "1", "SIMREPLAY_START_S": "0",
                               "CORVANE_SKYLOOM_NO_TRAY": "1"}))
