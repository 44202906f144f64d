#!/usr/bin/env python3
"""The end-to-end suite: the real CorvaneSkyloom.exe under Wine and Xvfb, against the development
service and the SimConnect replay, checked through the texts of its own windows.

One scenario, step by step, as a user meets the program: the pairing view gone through with Tab
and Shift+Tab, a code that is too short pressed from the keyboard, a rejected code sent with
Return and RETRY, the status view while a recorded circuit streams, the completed flight with its
landing rate, unpairing answered No and then Yes, pairing again, the close button, a second
launch, a clean exit, a "--tray" start with the device still paired, and a last clean exit asked
by another program's close request. Screenshots of both views go to build/e2e/ and are checked
for the palette's colours.

    python3 tests/e2e/run_e2e.py [--keep]
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (ACCENT, DASH, PANEL, SHOTS, VERSION, Scenario, expect,  # noqa: E402
                     pairing_view, run_scenario, status_view, wait_for)


class Suite(Scenario):
    # ---- the steps ----------------------------------------------------------------------

    def pairing_view_at_start(self):
        s = self.start()
        for text in ("Corvane Skyloom",
                     "Connect Microsoft Flight Simulator to your Corvane account automatically.",
                     "STEP 2", "STEP 3", "Open Corvane and generate a pairing code.",
                     "Enter your pairing code:",
                     f"v{VERSION} \u00b7 test build \u00b7 flight simulator use only"):
            expect(s.shows(text), f"the pairing view lacks {text!r}: {s.texts()}")
        for text in ("Open Corvane Skyloom page", "PAIR DEVICE", "Diagnostics", "Open Corvane"):
            expect(s.button(text), f"no button {text!r}")
        expect(s.hidden("RETRY"), "RETRY shows before any attempt")
        s = self.screen_when("the code entry to take the focus",
                             lambda s: s.entry() and s.entry()["focus"])
        wait_for("the window in front", lambda: self.h.ask("front")["foreground"], 10)
        # The keyboard alone: Tab goes on in reading order, skipping what is hidden (RETRY), and
        # comes round to the top; Shift+Tab goes back.
        for text in ("PAIR DEVICE", "Diagnostics", "Open Corvane", "Open Corvane Skyloom page",
                     ""):
            self.key("tab")
            self.main_focus_when(f"Tab to reach {text or 'the code entry'!r}", text)
        self.key("tab", shift=True)
        self.main_focus_when("Shift+Tab to go back", "Open Corvane Skyloom page")
        self.key("tab")
        self.main_focus_when("Tab back into the code entry", "")
        shot = os.path.join(SHOTS, "pairing-view.png")
        self.h.screenshot(shot)
        # The entry's border shows the focus in the accent colour.
        self.check_screenshot(shot, s.dump["client"], [PANEL, ACCENT, "#04101d"])
        expect("Tray unavailable (turned off by CORVANE_SKYLOOM_NO_TRAY); window-only mode"
               in self.h.log(), "no window-only line")

    def code_too_short(self):
        # Pressed from the keyboard: Tab from the entry to PAIR DEVICE, then Space.
        self.h.ask("settext ab-12")
        self.key("tab")
        self.main_focus_when("Tab to reach PAIR DEVICE", "PAIR DEVICE")
        self.key("space")
        s = self.screen_when("the too-short text", lambda s: s.shows("Enter the code shown in Corvane."))
        expect(s.button("PAIR DEVICE")["enabled"], "no attempt starts for a short code")
        expect(s.hidden("RETRY"), "RETRY shows after a short code")
        expect("Pairing attempt started" not in self.h.log(), "a short code started an attempt")

    def rejected_code_then_retry(self):
        # Return in the entry starts the attempt; the code goes out trimmed and in upper case.
        self.key("tab", shift=True)
        self.main_focus_when("Shift+Tab back into the entry", "ab-12")
        self.h.ask("settext   zzz-zzz ")
        self.key("return")
        # The probe reads control by control, so one reading may straddle the moment the outcome
        # is applied: wait until every part of the failure shows in the same reading.
        s = self.screen_when("the rejection, with PAIR DEVICE back and enabled",
                             lambda s: s.starting(f"Pairing failed {DASH} ") and s.button("RETRY")
                             and s.button("PAIR DEVICE") and s.button("PAIR DEVICE")["enabled"])
        expect(s.entry()["text"] == "  zzz-zzz ", "the entry's text changed")
        sent = [r for r in self.h.control("GET", "received")["requests"]
                if r["path"].endswith("/pair")]
        expect(sent and sent[-1]["body"].get("pairing_code") == "ZZZ-ZZZ",
               f"the code was not sent in upper case: {sent[-1:]}")

        # RETRY runs with the entry's current text: now a good code, typed in lower case.
        s = self.pair(self.h.code.lower(), button="RETRY")
        expect(s.hidden("RETRY"), "RETRY still shows")

    def streaming(self):
        def streaming_view(s):
            counter = [t for t in s.texts() if re.fullmatch(r"\d+ samples sent \u00b7 \d+ uploads", t)]
            return (s.shows("Telemetry Streaming") and s.shows("CONNECTED") and
                    s.shows("Streaming") and s.starting("CRVN-") and s.starting("ALT ") and
                    s.hidden("No active Corvane flight") and counter and
                    not counter[0].startswith("0 ") and
                    # Read in the same dump: the probe reads controls while the window draws.
                    s.shows("Corvane API: connected") and s.shows("EGLL \u2192 LFPG"))
        self.screen_when("streaming texts, counters, service line and route", streaming_view, 60)

    def completion(self):
        s = self.screen_when(
            "the completion card",
            lambda s: s.starting(f"Flight Complete {DASH} CRVN-") and
            re.search(r"\nLanding rate: -?\d+ fpm$", s.starting("Flight Complete")[0]) and
            # The probe reads one control after another while the window draws, so wait for
            # the whole pass: the card and the emptied flight rows come from the same snapshot.
            s.shows("No active Corvane flight"), 120)
        text = s.starting("Flight Complete")[0]
        expect("\n\u2713 Landing verified\n" in text, f"completion text: {text!r}")
        completed = [f for f in self.h.control("GET", "flights")["flights"]
                     if f.get("state") == "completed"]
        expect(completed, "the service has no completed flight")
        rate = int(re.search(r"Landing rate: (-?\d+) fpm", text).group(1))
        expect(rate == int(completed[0]["landing_rate_fpm"]),
               f"shown rate {rate} differs from the service's {completed[0]['landing_rate_fpm']}")
        time.sleep(0.5)  # one pump pass, so the card is drawn before the picture
        shot = os.path.join(SHOTS, "status-view.png")
        self.h.screenshot(shot)
        s = self.h.screen()
        self.check_screenshot(shot, s.dump["client"], [PANEL, "#062015", "#22c55e"])
        self.check_touchdown_chart(shot, s)

    def _unpair_question(self):
        expect(self.h.ask("click Unpair this device")["ok"], "Unpair could not be pressed")
        box = wait_for("the unpair question", lambda: (lambda d: d if d["open"] else None)(
            self.h.ask("dialog")), 10)
        expect(box["title"] == "Corvane Skyloom", f"question title {box['title']!r}")
        expect("Remove the stored device token from this PC?" in box["texts"],
               f"question text {box['texts']}")

    def unpair_no_then_yes(self):
        stops = self.h.log().count("Skyloom engine stopped")
        self._unpair_question()
        self.h.ask("dialog_click &No")
        wait_for("the question to close", lambda: not self.h.ask("dialog")["open"], 10)
        s = self.h.screen()
        expect(status_view(s), "No left the status view")

        self._unpair_question()
        self.h.ask("dialog_click &Yes")
        # The emptied entry and the last pairing text, read in the same dump as the view.
        self.screen_when(
            "the pairing view after unpairing, with an empty entry and the last pairing text",
            lambda s: pairing_view(s) and (s.entry() or {}).get("text") == "" and
            s.shows("\u2713 Device paired successfully"))
        wait_for("the engine to stop",
                 lambda: self.h.log().count("Skyloom engine stopped") > stops, 10)
        expect("Stored device token cleared" in self.h.log(), "the token was not cleared")

    def close_button_minimises(self):
        self.h.ask("close")
        self.screen_when("the window to be minimised", lambda s: s.iconic)
        self.log_when("the hide line",
                      f"Tray unavailable {DASH} minimised window; telemetry continues")

    def second_launch(self):
        self.hand_over()
        self.screen_when("the window to come back", lambda s: s.window_visible and not s.iconic)
        self.log_when("the hand-over line",
                      f"Corvane Skyloom is already running {DASH} brought the existing window forward")

    def clean_exit(self):
        self.exit_from_window_menu()
        expect("Exit requested" in self.h.log(), "no 'Exit requested'")

    def tray_start_paired(self):
        # Started as Windows starts it, with the device still paired: minimised at once, on the
        # status view, the engine running.
        before = self.h.log().count("Tray unavailable " + DASH)
        s = self.start("--tray", view=lambda s: s.found, what="the window of the --tray start")
        expect(s.iconic, "a --tray start showed the window")
        expect(status_view(s), "a paired start does not show the status view")
        self.log_when("the hide line", "Tray unavailable " + DASH)
        expect(self.h.log().count("Tray unavailable " + DASH) == before + 1, "hide logged twice")
        tail = self.h.log().split(f"Corvane Skyloom v{VERSION} starting (API")[-1]
        expect(re.search(r"Existing paired device found \(paired \(…\w{4}\)\) " + DASH +
                         " skipping pairing", tail), "no line about the paired device")
        expect(tail.index("Existing paired device") < tail.index("Skyloom engine starting"),
               "the engine started before the paired-device line")

    def pair_again(self):
        self.pair(self.h.new_code())

    def foreign_close_ends_cleanly(self):
        # Another program's close request (not the title bar's) ends the program as Exit does.
        expect(self.h.ask("wmclose")["ok"], "WM_CLOSE could not be posted")
        self.expect_clean_exit()
        run = self.h.log()[self.h.log().rindex("Close requested by another program"):]
        expect("Exit requested" in run and "Skyloom engine stopped" in run,
               f"the close request did not stop the engine: {run!r}")


STEPS = ["pairing_view_at_start", "code_too_short", "rejected_code_then_retry", "streaming",
         "completion", "unpair_no_then_yes", "pair_again", "close_button_minimises",
         "second_launch", "clean_exit", "tray_start_paired", "foreign_close_ends_cleanly"]


if __name__ == "__main__":
    # This scenario is the window-only mode: the program runs as without a notification area
    # (e2e_tray.py covers the tray icon).
    sys.exit(run_scenario("e2e", Suite, STEPS, env={"CORVANE_SKYLOOM_NO_TRAY": "1"}))
