#!/usr/bin/env python3
"""The end-to-end scenario for kept-alive connections: the real CorvaneSkyloom.exe under Wine
(window-only) streams to the development service, which keeps connections open as production
front ends do (idle 60 s, 100 requests each) and is told to drop them.

- streaming uses one connection: the service's count of connections stays flat over several
  uploads;
- each time the service drops the connection, cutting the next request unanswered or closing the
  idle connection at once, the uploads go on, exactly one new connection is accepted, the log has
  no WARNING or ERROR and the window shows no failure;
- the wake from sleep (WM_POWERBROADCAST with PBT_APMRESUMEAUTOMATIC) is logged, the next tick
  sends a heartbeat, and the connection the server gave up over the sleep costs one new
  connection and no failure;
- after the program has ended, the flight's stored samples are exactly those the service received,
  by `recorded_at`: each once, in the order taken, none lost or doubled by a drop.

The replay holds the aircraft on the ground (speed 0), so the flight never ends while it runs.

    unshare -n sh -c 'ip link set lo up && python3 tests/e2e/e2e_keepalive.py [--keep]'
"""
import datetime
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Scenario, expect, run_scenario, status_view, wait_for  # noqa: E402

TELEMETRY = "/api/public/skyloom/telemetry"
HEARTBEAT = "/api/public/skyloom/heartbeat"
RESUMED = "Resumed from sleep; kept-alive connections dropped, heartbeat due"
# How the window shows that the service link is fine while telemetry streams.
HEALTHY = ("Telemetry Streaming", "Corvane API: connected")
# Words of the texts the window shows for a failed exchange.
FAILURE_WORDS = ("failed", "error", "unreachable", "retrying")


class KeepAlive(Scenario):
    def received(self):
        return self.h.control("GET", "received")

    def uploads(self, received=None):
        return sum(1 for r in (received or self.received())["requests"] if r["path"] == TELEMETRY)

    def uploads_when(self, what, count, timeout_s=20):
        """Waits until the service has received `count` uploads; returns what it received."""
        return wait_for(what, lambda: (lambda r: r if self.uploads(r) >= count else None)(
            self.received()), timeout_s)

    def healthy_screen(self, what):
        def healthy(s):
            return status_view(s) and all(s.shows(t) for t in HEALTHY) and s.starting("CRVN-")
        return self.screen_when(what, healthy, 20)

    def problems_since(self, offset):
        """The log's WARNING and ERROR records written after `offset` characters."""
        return [line for line in self.h.log()[offset:].splitlines()
                if "WARNING " in line or "ERROR " in line]

    # ---- the steps ----------------------------------------------------------------------

    def pair_and_stream(self):
        self.start()
        self.pair()
        self.healthy_screen("the status view streaming")
        self.uploads_when("the first uploads", 3)

    def one_connection_while_streaming(self):
        before = self.received()
        received = self.uploads_when("five more uploads", self.uploads(before) + 5)
        first, last = before["connections"], received["connections"]
        # A connection ends by itself after its hundredth request; nothing else opens one.
        expect(last["accepted"] - first["accepted"] ==
               last["at_request_limit"] - first["at_request_limit"],
               f"streaming opened connections: {first} -> {last}")
        expect(last["open"] >= 1, f"no connection kept open: {last}")
        print(f"     one connection over 5 uploads: {first} -> {last}")

    def drop(self, when):
        offset = len(self.h.log())
        before = self.received()
        answer = self.h.control("POST", "drop-connections", {"when": when})
        expect(answer["dropped"] >= 1, f"no connection to drop: {answer}")
        received = self.uploads_when(f"uploads after the drop ({when})", self.uploads(before) + 3)
        # The next requests have been answered: the counts are settled.
        first, last = before["connections"], received["connections"]
        limits = last["at_request_limit"] - first["at_request_limit"]
        expect(last["accepted"] - first["accepted"] == 1 + limits,
               f"{when}: not one new connection for the drop: {first} -> {last}")
        expect(last["unanswered"] - first["unanswered"] == (1 if when == "next_request" else 0),
               f"{when}: unanswered requests {first} -> {last}")
        problems = self.problems_since(offset)
        expect(not problems, f"{when}: the drop was logged as a problem: {problems}")
        self.healthy_screen(f"the status view after the drop ({when})")
        s = self.h.screen()
        expect(not [t for t in s.texts() if any(word in t.lower() for word in FAILURE_WORDS)],
               f"{when}: the window shows a failure: {s.texts()}")
        print(f"     {when}: dropped {answer['dropped']}, connections {first} -> {last}")

    def dropped_connections(self):
        for when in ("next_request", "next_request", "now", "next_request"):
            self.drop(when)

    def resume_from_sleep(self):
        offset = len(self.h.log())
        before = self.received()
        expect(self.h.ask("resume")["ok"], "WM_POWERBROADCAST could not be sent")
        # The message has been handled: the heartbeat is due from here on.
        seen = len(self.received()["requests"])
        # The server also gave up the connection kept over the sleep, and the next request on it
        # is cut (under Wine that is still the old connection, pooled for the whole process).
        self.h.control("POST", "drop-connections", {"when": "next_request"})
        self.log_when("the resume line", RESUMED, 5)
        resumed_at = time.monotonic()
        received = wait_for("a heartbeat after the resume", lambda: (lambda r: r if any(
            q["path"] == HEARTBEAT for q in r["requests"][seen:]) else None)(self.received()), 10)
        waited = time.monotonic() - resumed_at
        after = [q["path"] for q in received["requests"][seen:]]
        # A tick that was under way may still upload once; the next tick starts with the heartbeat.
        expect(HEARTBEAT in after[:2], f"the heartbeat was not sent at the next tick: {after}")
        received = self.uploads_when("uploads after the resume", self.uploads(received) + 2)
        first, last = before["connections"], received["connections"]
        limits = last["at_request_limit"] - first["at_request_limit"]
        # Windows closes the old connection with its session (nothing is cut); Wine sends the
        # heartbeat on it, and it is cut and resent once.
        expect(last["accepted"] - first["accepted"] == 1 + limits and
               last["unanswered"] - first["unanswered"] in (0, 1),
               f"not one new connection after the resume: {first} -> {last}")
        problems = self.problems_since(offset)
        expect(not problems, f"the resume was logged as a problem: {problems}")
        self.healthy_screen("the status view after the resume")
        print(f"     heartbeat {waited:.1f} s after the resume line; connections {first} -> {last}")

    def clean_exit(self):
        self.exit_from_window_menu()

    def every_sample_stored_once(self):
        # The program has ended: nothing is on its way any more.
        flights = [f for f in self.h.control("GET", "flights")["flights"] if f["samples"]]
        expect(len(flights) == 1, f"samples stored for {len(flights)} flights")
        stored = [s["recorded_at"] for s in flights[0]["samples"]]
        sent = [s["recorded_at"] for r in self.received()["requests"] if r["path"] == TELEMETRY
                for s in r["body"]["samples"]]
        expect(len(set(stored)) == len(stored),
               f"samples stored twice: {sorted({t for t in stored if stored.count(t) > 1})}")
        times = [datetime.datetime.fromisoformat(t) for t in stored]
        expect(times == sorted(times), "the stored samples are out of order")
        # Uploads before the flight was known to the program were answered, not stored.
        expect(stored[0] in sent, f"the first stored sample {stored[0]} was never sent")
        since_first = sent[sent.index(stored[0]):]
        expect(since_first == stored,
               f"stored and sent differ: {len(stored)} stored, {len(since_first)} sent; first "
               f"difference {next((p for p in zip(stored, since_first) if p[0] != p[1]), None)}")
        print(f"     {len(stored)} samples stored, each once, as sent "
              f"({stored[0]} to {stored[-1]})")


STEPS = ["pair_and_stream", "one_connection_while_streaming", "dropped_connections",
         "resume_from_sleep", "clean_exit", "every_sample_stored_once"]


if __name__ == "__main__":
    # Window-only, with the aircraft held on the ground so that the flight streams throughout.
    sys.exit(run_scenario("e2e keep-alive", KeepAlive, STEPS,
                          env={"CORVANE_SKYLOOM_NO_TRAY": "1", "SIMREPLAY_SPEED": "0",
                               "SIMREPLAY_START_S": "0"},
                          shot_prefix="failed-keepalive-"))
