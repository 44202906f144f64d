#!/usr/bin/env python3
"""The diagnostics and settings windows of the real CorvaneSkyloom.exe under Wine and Xvfb,
against the development service and the SimConnect replay.

The diagnostics window opened from the footer (not yet paired) and from the status view, both
refreshing on their own while telemetry streams, "Copy report" and the clipboard, closing one
window while the other goes on; the settings window with its lines, start-with-Windows switched
off and on again with the registry and settings.json checked each time, a second settings window
that keeps the state it read when it opened, an entry switched off in Windows' startup apps shown
as off and turned back on by the check box; and a clean exit with the windows still open.
Screenshots of both windows go to build/e2e/.

    python3 tests/e2e/e2e_windows.py [--keep]
"""
import glob
import json
import os
import re
import sys
import time

# The tray menu's items from 0: Open Corvane Skyloom, Open Corvane, Diagnostics, Settings, Exit.
TRAY_SETTINGS = 3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ACCENT, DASH, SHOTS, Scenario, expect, run_scenario, wait_for  # noqa: E402
DIAGNOSTICS = "Corvane Skyloom diagnostics"
SETTINGS = "Skyloom settings"
CHECKBOX = "Start Corvane Skyloom with Windows (starts minimised to tray)"
NOTE = ("Skyloom waits quietly in the tray and connects to MSFS automatically whenever the "
        "simulator starts. Diagnostic logs are written to your Corvane\\Skyloom\\logs folder.")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
APPROVED = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
LABELS = ["Skyloom version", "Build type", "Runtime", "Device name", "Pairing status",
          "Token storage", "Device status", "MSFS connection", "SimConnect", "Skyloom state",
          "Active flight", "API base", "API connection", "Last request started",
          "Last endpoint contacted", "Last HTTP status", "Last request failure", "Last API error",
          "Last telemetry sent", "Telemetry totals", "Last server response", "Verified landing",
          "Start with Windows", "Log folder", "Updates"]
# A device token in full: its prefix with more than the four characters the report may show, or
# the 32 hexadecimal digits the development service issues.
FULL_TOKEN = re.compile(r"crvn_dev_[A-Za-z0-9_-]{5,}|[0-9a-f]{32}")


ENTRY_BG = "#04101d"


def area(window):
    """A window's client area on the screen, from the probe's description of it."""
    return window["x"], window["y"], window["width"], window["height"]


def rows(report):
    """The report's rows as a dict, from the box's or the clipboard's text."""
    lines = report.replace("\r\n", "\n").split("\n")
    expect(lines[0] == DIAGNOSTICS, f"first line {lines[0]!r}")
    expect(lines[1] == "-" * 53, f"rule line {lines[1]!r}")
    expect(lines[-2:] == ["", "No secrets are shown. Device tokens are masked."],
           f"closing lines {lines[-2:]!r}")
    body = lines[2:-2]
    expect([line[:25].rstrip() for line in body] == LABELS, f"labels: {body}")
    return {line[:25].rstrip(): line[25:] for line in body}


class Suite(Scenario):
    @staticmethod
    def report_of(window):
        edits = [c for c in window["controls"] if c["class"].lower() == "edit"]
        expect(len(edits) == 1, f"not one report box: {window['controls']}")
        return edits[0]["text"]

    def prefix_file(self, *parts):
        found = glob.glob(os.path.join(self.h.env["WINEPREFIX"], "drive_c", "users", "*",
                                       "AppData", "Roaming", "Corvane", "Skyloom", *parts))
        return found[0] if found else None

    def stored_preference(self):
        path = self.prefix_file("settings.json")
        expect(path, "no settings.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f).get("start_with_windows")

    def run_value(self):
        """The program's Run value as `reg query` shows it, or None."""
        _, out = self.h.reg("query", RUN_KEY, "/v", "CorvaneSkyloom")
        match = re.search(r"CorvaneSkyloom\s+REG_SZ\s+(.*\S)", out)
        return match.group(1) if match else None

    # ---- the steps ----------------------------------------------------------------------

    def diagnostics_from_footer(self):
        self.start()
        expect(self.h.ask("click Diagnostics")["ok"], "the footer's Diagnostics could not be pressed")
        [window] = self.windows_when("the diagnostics window", DIAGNOSTICS, lambda w: len(w) == 1)
        expect(window["visible"] and window["owned_by_main"],
               f"not a shown window owned by the main window: {window}")
        expect((window["width"], window["height"]) == (640, 560),
               f"client size {window['width']}x{window['height']}")
        texts = [c["text"] for c in window["controls"] if c["visible"]]
        for text in ("Diagnostics", "Live subsystem state. No tokens or secrets are shown.",
                     "Copy report", "Open log folder"):
            expect(text in texts, f"the window lacks {text!r}: {texts}")
        report = rows(self.report_of(window))
        expect(report["Pairing status"] == "Not paired (no device token stored)",
               f"pairing row {report['Pairing status']!r}")
        expect(report["Token storage"] == "none", f"storage row {report['Token storage']!r}")
        expect(report["API base"] == self.h.env["CORVANE_API_BASE"], f"API row {report['API base']!r}")

    def diagnostics_from_status_view(self):
        self.pair()
        # The status view's button comes before the footer's in the window.
        expect(self.h.ask("click Diagnostics")["ok"], "the status view's Diagnostics could not be pressed")
        self.windows_when("a second diagnostics window", DIAGNOSTICS, lambda w: len(w) == 2)

    def both_refresh(self):
        def totals(windows):
            return [rows(self.report_of(w))["Telemetry totals"] for w in windows]

        # The first window, opened before pairing, now reads the paired state.
        windows = self.windows_when(
            "both windows to show the pairing",
            DIAGNOSTICS, lambda ws: len(ws) == 2 and all(
                rows(self.report_of(w))["Pairing status"].startswith(f"Paired {DASH} paired (\u2026")
                for w in ws))
        first = totals(windows)
        windows = self.windows_when("the telemetry totals to change in both windows", DIAGNOSTICS,
                                    lambda ws: all(a != b for a, b in zip(first, totals(ws))), 60)
        shot = os.path.join(SHOTS, "diagnostics-window.png")
        self.h.screenshot(shot)
        self.check_screenshot(shot, area(windows[0]), [ENTRY_BG, ACCENT])

    def copy_report(self):
        before = self.h.log().count("Diagnostics report copied to clipboard")
        expect(self.h.ask(f"wclick {DIAGNOSTICS}|0|Copy report")["ok"], "Copy report could not be pressed")
        wait_for("the copy line", lambda: self.h.log().count(
            "INFO     Diagnostics report copied to clipboard") > before, 10)
        clip = self.h.ask("clipboard")
        expect(clip["ok"], "no Unicode text on the clipboard")
        report = rows(clip["text"])
        expect(re.fullmatch(f"Paired {DASH} paired \\(\u2026[0-9a-f]{{4}}\\)", report["Pairing status"]),
               f"pairing row {report['Pairing status']!r}")
        expect(re.fullmatch(r"\d+ samples \u00b7 \d+ uploads", report["Telemetry totals"]),
               f"totals row {report['Telemetry totals']!r}")
        expect(not FULL_TOKEN.search(clip["text"]), "the clipboard holds a full token")
        expect(not FULL_TOKEN.search(self.h.log()), "the log holds a full token")

    def open_log_folder(self):
        # The file manager shows the log folder (under Wine: its explorer, titled by the folder).
        expect(self.h.ask(f"wclick {DIAGNOSTICS}|0|Open log folder")["ok"],
               "Open log folder could not be pressed")
        wait_for("a file manager window on the log folder",
                 lambda: any(t.lower().rstrip("\\").split("\\")[-1] == "logs"
                             for t in self.h.ask("titles")["titles"]), 30)
        expect("Could not open the log folder" not in self.h.log(), "the folder did not open")

    def close_one(self):
        expect(self.h.ask(f"wclose {DIAGNOSTICS}|0")["ok"], "the window could not be closed")
        [left] = self.windows_when("one window to close", DIAGNOSTICS, lambda w: len(w) == 1)
        seen = rows(self.report_of(left))["Telemetry totals"]
        self.windows_when("the other window to go on refreshing", DIAGNOSTICS,
                          lambda ws: len(ws) == 1 and
                          rows(self.report_of(ws[0]))["Telemetry totals"] != seen, 60)
        expect(self.app.poll() is None, "the program ended")

    def settings_lines(self):
        expect(self.h.ask(f"tray_command {TRAY_SETTINGS}")["ok"], "the tray menu's Settings failed")
        [window] = self.windows_when("the settings window", SETTINGS, lambda w: len(w) == 1)
        expect(window["visible"] and window["owned_by_main"], f"settings window: {window}")
        expect((window["width"], window["height"]) == (460, 360),
               f"client size {window['width']}x{window['height']}")
        texts = [c["text"] for c in window["controls"] if c["visible"]]
        expect(texts[0] == "Settings" and
               re.fullmatch(r"Device: paired \(\u2026[0-9a-f]{4}\)", texts[1]), f"texts {texts}")
        expect(f"API base: {self.h.env['CORVANE_API_BASE']}" in texts, f"no address line: {texts}")
        expect(NOTE in texts, f"no note: {texts}")
        # Start-with-Windows is on after the first run.
        self.expect_state(window, True)
        time.sleep(0.3)
        shot = os.path.join(SHOTS, "settings-window.png")
        self.h.screenshot(shot)
        # The ticked check box is drawn in the accent colour, nothing in the system's white.
        self.check_screenshot(shot, area(window), [ACCENT])

    def expect_state(self, window, on):
        box = [c for c in window["controls"] if c["text"] == CHECKBOX]
        expect(box and box[0]["checked"] is on, f"check box {box}, wanted {on}")
        status = "Start with Windows: " + ("Enabled" if on else "Disabled")
        expect(status in [c["text"] for c in window["controls"]], f"no {status!r}")

    def toggle(self, on):
        expect(self.h.ask(f"wclick {SETTINGS}|0|{CHECKBOX}")["ok"], "the check box could not be clicked")
        status = "Start with Windows: " + ("Enabled" if on else "Disabled")
        windows = self.windows_when(f"the status line {status!r}", SETTINGS,
                                    lambda ws: any(c["text"] == status for c in ws[0]["controls"]))
        self.expect_state(windows[0], on)
        expect(not self.h.ask("dialog")["open"], "an information box after a change that worked")
        expect(self.stored_preference() is on, f"settings.json holds {self.stored_preference()!r}")
        value = self.run_value()
        if on:
            expect(value and re.fullmatch(r'"[A-Z]:\\.*\\CorvaneSkyloom\.exe" --tray', value),
                   f"Run value {value!r}")
        else:
            expect(value is None, f"the Run value is still there: {value!r}")

    def start_with_windows_off_and_on(self):
        self.toggle(False)
        self.toggle(True)

    def second_settings_window(self):
        # A second window reads the state at its own opening; a change in it leaves the first
        # as it was.
        self.h.ask(f"tray_command {TRAY_SETTINGS}")
        windows = self.windows_when("a second settings window", SETTINGS, lambda w: len(w) == 2)
        self.toggle(False)
        windows = self.windows(SETTINGS)
        self.expect_state(windows[1], True)

    def report_box_focus_when(self, what):
        wait_for(what, lambda: (lambda f: f.get("found") and f["in_window"] and
                                f["class"].lower() == "edit")(
            self.h.ask(f"wfocus {DIAGNOSTICS}|0")), 10)

    def diagnostics_keyboard(self):
        # The keyboard alone: Tab and Shift+Tab go round the report box and the two buttons,
        # Return presses "Copy report", Escape closes the window.
        expect(self.h.ask(f"wfront {DIAGNOSTICS}|0")["ok"], "the diagnostics window is not in front")
        self.report_box_focus_when("the report box to have the focus as the window opened")
        for text in ("Copy report", "Open log folder"):
            self.key("tab", window=DIAGNOSTICS)
            self.window_focus_when(f"Tab to reach {text!r}", DIAGNOSTICS, text)
        self.key("tab", window=DIAGNOSTICS)
        self.report_box_focus_when("Tab to come round to the report box")
        self.key("tab", shift=True, window=DIAGNOSTICS)
        self.window_focus_when("Shift+Tab to go back", DIAGNOSTICS, "Open log folder")
        self.key("tab", shift=True, window=DIAGNOSTICS)
        self.window_focus_when("Shift+Tab to reach Copy report", DIAGNOSTICS, "Copy report")
        copies = self.h.log().count("Diagnostics report copied to clipboard")
        self.key("return", window=DIAGNOSTICS)
        wait_for("Return to copy the report", lambda: self.h.log().count(
            "Diagnostics report copied to clipboard") > copies, 10)
        self.key("escape", window=DIAGNOSTICS)
        wait_for("Escape to close the window", lambda: not self.windows(DIAGNOSTICS), 10)
        expect(self.app.poll() is None, "the program ended")

    def settings_keyboard(self):
        # The check box takes the focus when the window opens; Space switches it, Escape closes.
        before = len(self.windows(SETTINGS))
        expect(self.h.ask(f"wfront {SETTINGS}|0")["ok"], "the settings window is not in front")
        self.window_focus_when("the check box to have the focus", SETTINGS, CHECKBOX)
        was_on = [c for c in self.windows(SETTINGS)[0]["controls"] if c["text"] == CHECKBOX][0][
            "checked"]
        self.key("space", window=SETTINGS)
        status = "Start with Windows: " + ("Disabled" if was_on else "Enabled")
        windows = self.windows_when(f"Space to switch it ({status!r})", SETTINGS,
                                    lambda ws: any(c["text"] == status for c in ws[0]["controls"]))
        self.expect_state(windows[0], not was_on)
        expect(self.stored_preference() is (not was_on), "settings.json does not follow the switch")
        self.key("escape", window=SETTINGS)
        wait_for("Escape to close the window",
                 lambda: len(self.windows(SETTINGS)) == before - 1, 10)

    def startup_apps_switch(self):
        # Switched off in Windows' startup apps, the entry does not start the program: the window
        # says so, and ticking the box turns Windows' switch back on.
        while self.windows(SETTINGS):
            count = len(self.windows(SETTINGS))
            self.key("escape", window=SETTINGS)
            wait_for("Escape to close a settings window",
                     lambda: len(self.windows(SETTINGS)) == count - 1, 10)
        for args in (("add", RUN_KEY, "/v", "CorvaneSkyloom", "/d", "an older command", "/f"),
                     ("add", APPROVED, "/v", "CorvaneSkyloom", "/t", "REG_BINARY", "/d",
                      "030000000000000000000000", "/f")):
            status, _ = self.h.reg(*args)
            expect(status == 0, f"reg {args} failed")
        expect(self.h.ask(f"tray_command {TRAY_SETTINGS}")["ok"], "the tray menu's Settings failed")
        [window] = self.windows_when("the settings window", SETTINGS, lambda w: len(w) == 1)
        self.expect_state(window, False)
        self.toggle(True)
        _, out = self.h.reg("query", APPROVED, "/v", "CorvaneSkyloom")
        expect("REG_BINARY020000000000000000000000" in out.replace(" ", ""),
               f"the startup-apps switch was not turned back on: {out}")

    def exit_with_windows_open(self):
        self.exit_from_window_menu()


STEPS = ["diagnostics_from_footer", "diagnostics_from_status_view", "both_refresh", "copy_report",
         "open_log_folder", "close_one", "diagnostics_keyboard", "settings_lines",
         "start_with_windows_off_and_on", "second_settings_window", "settings_keyboard",
         "startup_apps_switch", "exit_with_windows_open"]


if __name__ == "__main__":
    sys.exit(run_scenario("e2e windows", Suite, STEPS))
