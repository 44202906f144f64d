#!/usr/bin/env python3
"""The end-to-end scenario for telemetry that survives the program: the real CorvaneSkyloom.exe
under Wine (window-only) streams to the development service, which then refuses every upload
(503) while heartbeats still name the flight.

- killed during the outage (the process ends at once, as in a crash) and started again once the
  service is back: every sample recorded before the kill is stored;
- signed out during the outage (WM_QUERYENDSESSION and WM_ENDSESSION), started again, the service
  back: every sample recorded before the sign-out is stored.

What was recorded is read from the program's journal the moment it has ended (its records are
checked with their CRC-32, and a sample of a completed upload found there is no harm: the service
keys samples by `recorded_at`), together with what the service stored before the outage; the
samples' time stamps must also follow one another a tick apart up to the moment of the kill or the
sign-out, so that the journal itself cannot hide a sample it never wrote. Stored samples are
compared by `recorded_at`, not counted. A table gives, per case, the samples recorded, stored,
repeated and lost.

The replay holds the aircraft on the ground (speed 0), so the flight never ends while it runs.

    unshare -n sh -c 'ip link set lo up && python3 tests/e2e/e2e_outage.py [--keep]'
"""
import datetime
import os
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Scenario, expect, run_scenario, status_view, wait_exit, wait_for  # noqa: E402

TELEMETRY = "/api/public/skyloom/telemetry"
JOURNAL = "telemetry.journal"
KEPT_LINE = "telemetry samples kept from the last run for flight"
# Samples are read once a tick (one second and the tick's own work); a gap wider than this means
# a tick's sample is missing.
MAX_TICK_S = 1.8
OUTAGE_S = 20


def parse_time(stamp):
    return datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00"))


def journal_samples(path):
    """The unsent samples' `recorded_at` in the journal file, oldest first, as the program would
    read them: records with a bad CRC are skipped, a torn tail ends the file."""
    with open(path, "rb") as f:
        data = f.read()
    expect(data[:8] == b"SKYLOOMJ", f"{path} is not a telemetry journal")
    samples = {}
    at = 16
    while at + 16 <= len(data):
        start = at
        length, seq, crc = struct.unpack_from("<IQI", data, start)
        body = data[start + 16:start + 16 + length]
        if length == 0 or len(body) < length:
            break
        at = start + 16 + length
        if zlib.crc32(data[start:start + 12] + body) != crc:
            continue
        if body[:1] == b"D":
            first, last = struct.unpack_from("<QQ", body, 1)
            samples = {s: t for s, t in samples.items() if not first <= s <= last}
        elif body[:1] == b"S":
            samples[seq] = sample_time(body[1:])
    return [samples[s] for s in sorted(samples)]


def sample_time(body):
    """The `recorded_at` of a sample record's body (the layout of telemetry_journal.cpp)."""
    at = 0

    def text():
        nonlocal at
        (size,) = struct.unpack_from("<H", body, at)
        at += 2 + size
        return body[at - size:at].decode()

    text()  # the flight's id
    (fields,) = struct.unpack_from("<H", body, at)
    at += 2
    at += 8 * bin(fields & 0b11).count("1")  # lat, lon
    at += 4 * bin(fields & 0b1111100).count("1")  # altitude, speeds, vertical speed, heading
    if fields & (1 << 9):
        text()  # the aircraft's title
    at += 4 * bin(fields & 0b110000000000).count("1")  # engines running, engine count
    if fields & (1 << 12):
        (count,) = struct.unpack_from("<H", body, at)
        at += 2 + 4 * count
    text()  # the phase
    return text()


class Outage(Scenario):
    def __init__(self, h):
        super().__init__(h)
        self.rows = []
        self.launched_at = None

    def start(self, *args, **kwargs):
        self.launched_at = datetime.datetime.now(datetime.timezone.utc)
        return super().start(*args, **kwargs)

    def stored(self):
        flights = [f for f in self.h.control("GET", "flights")["flights"] if f["samples"]]
        expect(len(flights) <= 1, f"samples stored for {len(flights)} flights")
        return [s["recorded_at"] for s in flights[0]["samples"]] if flights else []

    def uploads(self):
        return sum(1 for r in self.h.control("GET", "received")["requests"]
                   if r["path"] == TELEMETRY)

    def start_paired(self):
        self.start(view=status_view, what="the status view of the paired program")

    # ---- the steps ----------------------------------------------------------------------

    def pair_and_stream(self):
        self.start()
        self.pair()
        wait_for("the first uploads", lambda: self.uploads() >= 3, 30)

    def outage(self, name, end_program):
        """Refuses uploads for OUTAGE_S seconds, ends the program with `end_program`, reads what
        it recorded, starts it again with the service back and checks every sample is stored."""
        expect(self.stored(), "nothing stored before the outage")
        launched_at = self.launched_at
        kept_lines = self.h.log().count(KEPT_LINE)
        self.h.control("POST", "faults", {"kind": "status", "status": 503, "for_s": 3600,
                                          "path": TELEMETRY})
        log_offset = len(self.h.log())
        time.sleep(OUTAGE_S)
        ended_at = datetime.datetime.now(datetime.timezone.utc)
        end_program()
        # The service refused every upload since the fault: this is what it got before.
        before = self.stored()
        recorded_later = journal_samples(os.path.join(self.h.data_dir(), JOURNAL))
        expect(len(recorded_later) >= OUTAGE_S - 3,
               f"{name}: the journal holds {len(recorded_later)} samples after {OUTAGE_S} s")
        expect("WARNING  Telemetry journal" not in self.h.log()[log_offset:],
               f"{name}: the journal had trouble")
        recorded = sorted(set(before) | set(recorded_later), key=parse_time)

        # The recording itself: a sample every tick from the last one stored before the outage
        # up to the moment the program ended.
        times = [parse_time(t) for t in recorded if parse_time(t) >= parse_time(before[-1])]
        gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
        expect(max(gaps) <= MAX_TICK_S, f"{name}: a tick's sample is missing "
               f"(largest gap {max(gaps):.2f} s): {[t.isoformat() for t in times]}")
        tail = (ended_at - times[-1]).total_seconds()
        expect(tail <= MAX_TICK_S + 1.0, f"{name}: the last sample recorded {tail:.2f} s "
               "before the program ended")

        self.h.control("DELETE", "faults")
        self.start_paired()
        self.log_count_when("the kept samples sent again", KEPT_LINE, kept_lines + 1, 30)
        stored = wait_for(f"{name}: every recorded sample stored",
                          lambda: (lambda s: s if set(recorded) <= set(s) else None)(
                              self.stored()), 60)
        # The row counts what this run of the program recorded, from its launch to its end.
        recorded_set = {t for t in recorded if parse_time(t) >= launched_at}
        in_case = [t for t in stored if t in recorded_set]
        repeated = len(in_case) - len(set(in_case))
        lost = len(set(recorded) - set(stored))  # of every sample recorded so far
        self.rows.append((name, len(recorded_set), len(set(in_case)), repeated, lost))
        expect(lost == 0, f"{name}: {lost} samples lost")
        print(f"     {name}: {len(recorded_set)} recorded ({len(recorded_later)} in the journal), "
              f"all stored, {repeated} stored twice")

    def killed_during_an_outage(self):
        def kill():
            self.app.kill()  # the Wine process of the program: it ends at once
            self.app.wait(timeout=30)
        self.outage("killed", kill)

    def signed_out_during_an_outage(self):
        def sign_out():
            answer = self.h.ask("endsession")
            expect(answer["ok"] and answer["query_answer"] == 1,
                   f"the end of the session: {answer}")
            status = wait_exit(self.app, "the program after the sign-out")
            expect(status == 0, f"the program ended with {status} after the sign-out")
            # The engine's worker, inside an upload the service refuses, may still log its line
            # after the last one of the exit sequence; the sequence itself ran to its end.
            run = self.h.log()[self.h.log().rindex("Windows session ending"):]
            expect("Skyloom engine stopped" in run and "exited cleanly" in run,
                   f"the exit sequence did not run: {run[-400:]!r}")
        self.outage("signed out", sign_out)

    def clean_exit(self):
        self.exit_from_window_menu()
        # A repeat arrives after newer samples; first arrivals keep the order of recording.
        first_arrivals = list(dict.fromkeys(self.stored()))
        times = [parse_time(t) for t in first_arrivals]
        expect(times == sorted(times), "the stored samples are out of order")
        print("     case        recorded  stored  repeated  lost")
        for name, recorded, stored_count, repeated, lost in self.rows:
            print(f"     {name:<11} {recorded:>8}  {stored_count:>6}  {repeated:>8}  {lost:>4}")


STEPS = ["pair_and_stream", "killed_during_an_outage", "signed_out_during_an_outage",
         "clean_exit"]


if __name__ == "__main__":
    sys.exit(run_scenario("e2e outage", Outage, STEPS,
                          env={"CORVANE_SKYLOOM_NO_TRAY": "1", "SIMREPLAY_SPEED": "0",
                               "SIMREPLAY_START_S": "0"},
                          shot_prefix="failed-outage-"))
