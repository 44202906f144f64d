#!/usr/bin/env python3
"""The stress scenario: the real CorvaneSkyloom.exe under Wine, with the tray icon, driven through
the flows that destroy windows, controls and their subclass chains while the engine streams and
snapshots arrive, many times over, with Wine checking every heap call it is handed (warn+heap):

  - the unpair question answered No (a message box opened and closed);
  - unpair (the question answered Yes) and pair again while a flight streams: the view switches,
    the engine's worker ends and a new one starts;
  - the diagnostics and settings windows opened and closed, from the footer and the tray menu;
  - the window withdrawn to the tray (close button, "Minimise to tray") and shown again (the icon);
  - at the end, Exit from the tray menu while the unpair question is open, and a development build
    that faults on purpose: the log's last line, the dump beside it, the next start's report row.

The replay holds one moment of the circuit (on the downwind leg, below the capture ceiling), so
the program's work stays the same and only the flows change what it holds. After four warm-up
rounds of each flow the program's resources are read, and again after all rounds:
private memory (the process's anonymous resident memory), kernel handles (from the system's list
of every handle, by kind of object) and windows (every kind) must be back where they were, within
the margins below; GDI and USER objects as the system counts them are printed too (Wine answers 0
for both). No crash, no ERROR line in the log, no heap
complaint from Wine, and the program ends cleanly.

    python3 tests/e2e/e2e_stress.py [--rounds N] [--keep]    # make test: 6 rounds; make stress: 40
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Scenario, expect, pairing_view, run_scenario, status_view,  # noqa: E402
                     wait_exit, wait_for)

# The tray menu, in order: the probe chooses items by their place.
OPEN_APP, OPEN_CORVANE, DIAGNOSTICS, SETTINGS, CHECK_FOR_UPDATES, RESTART_TO_UPDATE, EXIT = range(7)
DIAGNOSTICS_TITLE = "Corvane Skyloom diagnostics"
SETTINGS_TITLE = "Skyloom settings"
# What the flows may leave behind once they are back where they started: a little memory that the
# heap keeps for reuse, a handle or two that Wine's libraries open at their first use.
MEMORY_MARGIN_MB = 1.5
HANDLE_MARGIN = 4
WINDOW_MARGIN = 0

ROUNDS = 6
WARM_UP_ROUNDS = 4


def shown(screen):
    return screen.found and screen.window_visible and not screen.iconic


def withdrawn(screen):
    return screen.found and not screen.window_visible and not screen.iconic


def streaming(screen):
    return status_view(screen) and screen.shows("Telemetry Streaming")


class StressSuite(Scenario):
    def __init__(self, h):
        super().__init__(h)
        self.table = []

    # ---- reading the program ----------------------------------------------------------------

    def program_pid(self):
        pid = self.h.program_pid()
        expect(pid is not None, "no CorvaneSkyloom.exe process")
        return pid

    def private_mb(self):
        with open(f"/proc/{self.program_pid()}/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def resources(self):
        """The program's resources, read when nothing is in flight: a pump pass and a refresh
        are let go by first."""
        time.sleep(1.0)
        counts = self.h.ask("resources")
        expect(counts.get("found"), f"the probe could not read the program: {counts}")
        counts["private_mb"] = self.private_mb()
        return counts

    def settled_resources(self, before, tries=6):
        """The resources after a flow, once what the last round set going has ended: a round can
        leave an engine worker finishing its last tick and pause (a thread, its timer and events)
        for a second or two after the next one started. A leak stays; a worker that ends goes."""
        after = self.resources()
        for _ in range(tries - 1):
            if after["handles"] <= before["handles"] + HANDLE_MARGIN:
                break
            print(f"     {after['handles']} kernel handles against {before['handles']} before: "
                  "read again")
            after = self.resources()
        return after

    def record(self, flow, rounds, before, after):
        self.table.append((flow, rounds, before, after))
        grown = after["private_mb"] - before["private_mb"]
        expect(grown <= MEMORY_MARGIN_MB,
               f"{flow}: private memory grew {grown:.2f} MB over {rounds} rounds "
               f"({before['private_mb']:.1f} to {after['private_mb']:.1f} MB)")
        expect(after["handles"] <= before["handles"] + HANDLE_MARGIN,
               f"{flow}: kernel handles {before['handles']} to {after['handles']} "
               f"(by kind of object: {before.get('handle_types')} to {after.get('handle_types')})")
        expect(after["windows"] <= before["windows"] + WINDOW_MARGIN,
               f"{flow}: windows {before['windows']} to {after['windows']}")
        for kind in ("gdi", "user"):
            expect(after[kind] <= before[kind] + HANDLE_MARGIN,
                   f"{flow}: {kind} objects {before[kind]} to {after[kind]}")

    def alive(self, what):
        expect(self.app.poll() is None, f"the program ended during {what}")

    def menu(self, item):
        expect(self.h.ask(f"tray_command {item}")["ok"], f"tray menu item {item} not chosen")

    def open_windows(self, title):
        return [w for w in self.h.ask("others")["windows"] if w["title"] == title]

    # ---- one round of each flow -------------------------------------------------------------

    def unpair_and_pair(self):
        expect(self.h.ask("click Unpair this device")["ok"], "Unpair could not be pressed")
        wait_for("the unpair question", lambda: self.h.ask("dialog")["open"], 10)
        expect(self.h.ask("dialog_click &Yes")["ok"], "Yes could not be pressed")
        self.screen_when("the pairing view", lambda s: pairing_view(s) and shown(s))
        self.pair(self.h.new_code())
        self.screen_when("streaming again", streaming, 60)
        self.alive("unpairing and pairing")

    def question_answered_no(self):
        expect(self.h.ask("click Unpair this device")["ok"], "Unpair could not be pressed")
        wait_for("the unpair question", lambda: self.h.ask("dialog")["open"], 10)
        expect(self.h.ask("dialog_click &No")["ok"], "No could not be pressed")
        wait_for("the question to close", lambda: not self.h.ask("dialog")["open"], 10)
        self.screen_when("the status view still", streaming)
        self.alive("answering the unpair question No")

    def windows_open_and_close(self):
        # From the footer and from the tray menu; each is closed by its title bar's button.
        expect(self.h.ask("click Diagnostics")["ok"], "Diagnostics could not be pressed")
        self.menu(DIAGNOSTICS)
        self.menu(SETTINGS)
        wait_for("two diagnostics windows and a settings window", lambda: (
            len(self.open_windows(DIAGNOSTICS_TITLE)) >= 2 and
            len(self.open_windows(SETTINGS_TITLE)) >= 1), 15)
        time.sleep(0.6)  # a refresh of the report while streaming
        for title in (DIAGNOSTICS_TITLE, DIAGNOSTICS_TITLE, SETTINGS_TITLE):
            expect(self.h.ask(f"wclose {title}|0")["ok"], f"{title} could not be closed")
            time.sleep(0.2)
        wait_for("the windows to close", lambda: not self.open_windows(DIAGNOSTICS_TITLE) and
                 not self.open_windows(SETTINGS_TITLE), 15)
        self.alive("opening and closing windows")

    def withdraw_and_show(self):
        for how in ("close", "click Minimise to tray"):
            expect(self.h.ask(how)["ok"], f"{how} could not be done")
            self.screen_when(f"the window withdrawn ({how})", withdrawn)
            expect(self.h.ask("tray_select")["ok"], "the icon could not be selected")
            self.screen_when("the window shown again", shown)
        self.alive("withdrawing and showing")

    # ---- the steps ----------------------------------------------------------------------------

    def start_paired_and_streaming(self):
        self.start(view=lambda s: shown(s) and pairing_view(s))
        wait_for("the tray icon", lambda: self.h.ask("tray")["icon"], 30)
        self.pair()
        self.screen_when("streaming", streaming, 60)

    def flow(self, name, one_round):
        # The warm-up: what a flow makes once and keeps (the heap's first growth, Wine's caches of
        # the window's surfaces, a library's first use) is not a leak; it levels off within four
        # rounds, where a leak grows every round.
        for _ in range(WARM_UP_ROUNDS):
            one_round()
        before = self.resources()
        started = time.monotonic()
        series = []
        for _ in range(ROUNDS):
            one_round()
            series.append(self.private_mb())
        after = self.settled_resources(before)
        print(f"     {name}: {ROUNDS} rounds in {time.monotonic() - started:.0f} s; private MB "
              f"after each: {' '.join(f'{mb:.1f}' for mb in series)}")
        self.record(name, ROUNDS, before, after)

    def unpair_pair_rounds(self):
        self.flow("unpair and pair again", self.unpair_and_pair)

    def question_rounds(self):
        self.flow("the unpair question answered No", self.question_answered_no)

    def window_rounds(self):
        self.flow("diagnostics and settings opened and closed", self.windows_open_and_close)

    def tray_rounds(self):
        self.flow("withdrawn to the tray and shown", self.withdraw_and_show)

    def exit_with_question_open(self):
        expect(self.h.ask("click Unpair this device")["ok"], "Unpair could not be pressed")
        wait_for("the unpair question", lambda: self.h.ask("dialog")["open"], 10)
        self.menu(EXIT)
        self.expect_clean_exit()
        log = self.h.log()
        expect("Stored device token cleared" not in log[log.rindex("Exit requested"):],
               "quitting with the question open unpaired the device")

    def nothing_went_wrong(self):
        print("     flow | rounds | private MB before -> after | handles | windows | gdi | user")
        for flow, rounds, before, after in self.table:
            print(f"     {flow} | {rounds} | {before['private_mb']:.1f} -> {after['private_mb']:.1f} | "
                  f"{before['handles']} -> {after['handles']} | "
                  f"{before['windows']} -> {after['windows']} | {before['gdi']} -> {after['gdi']} | "
                  f"{before['user']} -> {after['user']}")
        errors = [line for line in self.h.log().splitlines()
                  if re.match(r"\S+ \S+\s+(ERROR|CRITICAL)", line) or "Unexpected error" in line]
        expect(not errors, f"error lines in the log: {errors[:5]}")
        complaints = []
        for path in sorted(os.listdir(self.h.dir)):
            if path.startswith("program-"):
                with open(os.path.join(self.h.dir, path), errors="replace") as output:
                    complaints += [line.strip() for line in output
                                   if ":heap:" in line or "Unhandled exception" in line or
                                   "Unhandled page fault" in line]
        expect(not complaints, f"Wine reported: {complaints[:5]}")

    def crash_leaves_a_trace(self):
        # A development build faults on purpose on a thread of its own: the log's last line says
        # where, a dump lies beside it, and the next start says so in the diagnostics report.
        self.app = self.h.launch("--fault-on-purpose")
        status = wait_exit(self.app, "the program faulting on purpose", 60)
        expect(status != 0, "the faulting program ended with 0")
        logs = os.path.join(self.h.data_dir(), "logs")
        lines = self.h.log().strip().splitlines()
        fatal = re.search(r"ERROR    (Fatal: exception 0xC0000005 at CorvaneSkyloom\.exe\+0x[0-9a-f]+ "
                          r"on thread skyloom-fault)$", lines[-1])
        expect(fatal, f"the log's last line: {lines[-1:]}")
        dumps = [name for name in os.listdir(logs) if name.startswith("skyloom-crash-")]
        expect(len(dumps) == 1, f"dumps in the log folder: {dumps}")
        with open(os.path.join(logs, dumps[0]), "rb") as dump:
            expect(dump.read(4) == b"MDMP", "the dump is not a minidump")
        # Still paired: the last clean exit kept the device token.
        self.start(view=lambda s: shown(s) and status_view(s), what="the status view")
        self.log_when("the warning about the last run",
                      f"The last run ended in a crash ({fatal.group(1)})")
        expect(self.h.ask("click Diagnostics")["ok"], "Diagnostics could not be pressed")
        windows = wait_for("the diagnostics window", lambda: self.h.ask(
            f"windows {DIAGNOSTICS_TITLE}")["windows"] or None, 15)
        report = [c["text"] for c in windows[0]["controls"] if c["class"].lower() == "edit"][0]
        row = [line for line in report.splitlines() if line.startswith("Last run")]
        expect(row and f"crashed \u2014 {fatal.group(1)}; dump: " in row[0] and dumps[0] in row[0],
               f"the report's row: {row}")
        self.exit_with_tray_menu()

    def exit_with_tray_menu(self):
        self.menu(EXIT)
        self.expect_clean_exit()


STEPS = [
    "start_paired_and_streaming", "question_rounds", "unpair_pair_rounds", "window_rounds", "tray_rounds",
    "exit_with_question_open", "nothing_went_wrong", "crash_leaves_a_trace"]


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="e2e stress: the scenario")
    parser.add_argument("--rounds", type=int, default=ROUNDS,
                        help="rounds of each flow after its warm-up")
    parser.add_argument("--steps", nargs="+", default=STEPS, metavar="STEP",
                        help="only these steps, in this order (the first starts the program)")
    known, _ = parser.parse_known_args()
    ROUNDS = known.rounds
    sys.exit(run_scenario("e2e stress", StressSuite, known.steps, parser=parser,
                          env={"WINEDEBUG": "warn+heap", "SIMREPLAY_SPEED": "0",
                               "SIMREPLAY_START_S": "200"},
                          shot_prefix="failed-stress-"))
