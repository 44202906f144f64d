#!/usr/bin/env python3
"""Every window on the screens pilots have: the real CorvaneSkyloom.exe under Wine and Xvfb on a
large screen at 100 %, 1280x720 at 100 %, 1366x768 at 125 % and 1920x1080 at 150 %, against the development service and the SimConnect replay.

On each screen: the pairing view, the status view with the completion card, the diagnostics and
the settings windows fit the work area, and every control is reachable: inside the window, or
brought there by the keyboard (Tab) or the scroll bar, checked from the controls' rectangles. On
the large screen, what a screen reader is told of every control (Microsoft Active Accessibility,
read as a screen reader reads it) and the windows in high contrast. Screenshots of every window
on every screen go to build/e2e/screens/.

    python3 tests/e2e/e2e_screens.py [--keep] [--shots-only]

--shots-only takes the large screen's pictures without any check (a picture of a build that
came before these checks, to compare the windows with).
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BACKGROUNDS, BG, DASH, SHOTS, Scenario, expect,  # noqa: E402
                     pairing_view, run_scenario, wait_for)

SCREENS_DIR = os.path.join(SHOTS, "screens")
MAIN = "Corvane Skyloom"
DIAGNOSTICS = "Corvane Skyloom diagnostics"
SETTINGS = "Skyloom settings"
# The tray menu's items from 0: Open Corvane Skyloom, Open Corvane, Diagnostics, Settings, Check
# for updates, Restart to update, Exit.
TRAY_SETTINGS = 3
TRAY_EXIT = 6
# (name, screen, DPI)
SETUPS = [("large-100", "1280x1024", 96),
          ("1280x720-100", "1280x720", 96),
          ("1366x768-125", "1366x768", 120),
          ("1920x1080-150", "1920x1080", 144)]
SHOTS_ONLY = "--shots-only" in sys.argv
# Microsoft Active Accessibility roles.
ROLE_GRAPHIC = 40
ROLE_STATICTEXT = 41
ROLE_TEXT = 42
ROLE_PUSHBUTTON = 43
ROLE_CHECKBUTTON = 44


def inside(rect, area):
    x, y, w, h = rect
    ax, ay, aw, ah = area
    return x >= ax and y >= ay and x + w <= ax + aw and y + h <= ay + ah


def seen_whole(rect, area):
    """Whether the control is shown whole in `area`, or fills it when it is taller than it."""
    x, y, w, h = rect
    ax, ay, aw, ah = area
    across = x >= ax and x + w <= ax + aw
    if h > ah:
        return across and y <= ay and y + h >= ay + ah
    return across and inside(rect, area)


def crop(path, area, out):
    x, y, w, h = area
    subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", out], check=False,
                   timeout=60)


class Screens(Scenario):
    def __init__(self, h):
        super().__init__(h)
        self.findings = []
        self.accessibility = {}

    # ---- what every window is checked for ----------------------------------------------

    def geometry(self, title):
        g = self.h.ask(f"geometry {title}|0")
        expect(g.get("found"), f"no window {title!r}")
        return g

    def picture(self, setup, what, title):
        time.sleep(0.4)  # one interface pass, so what changed is drawn
        g = self.geometry(title)
        os.makedirs(SCREENS_DIR, exist_ok=True)
        whole = os.path.join(SCREENS_DIR, f"{setup}-screen.png")
        self.h.screenshot(whole)
        out = os.path.join(SCREENS_DIR, f"{setup}-{what}.png")
        crop(whole, g["window"], out)
        os.remove(whole)
        return out

    def check_window(self, setup, what, title):
        """The window inside the work area, and each of its visible controls reachable: shown
        whole when Tab gives it the focus, and seen whole at some place of the scroll bar."""
        g = self.geometry(title)
        expect(inside(g["window"], g["work"]),
               f"{what}: the window {g['window']} reaches past the work area {g['work']}")
        visible = [c for c in g["controls"] if c["visible"] and c["rect"][2] > 0 and
                   c["rect"][3] > 0]
        seen = set()
        # The keyboard: Tab from the first control round to it again.
        stops = [c for c in visible if c["tabstop"]]
        expect(self.h.ask(f"wfront {title}|0")["ok"], f"{what}: the window is not in front")
        for _ in range(len(stops)):
            self.key("tab")
            time.sleep(0.15)
            focus = self.h.ask(f"wfocus {title}|0")
            g = self.geometry(title)
            focused = [c for c in g["controls"] if c["visible"] and c["tabstop"] and
                       c["text"] == focus.get("text") and c["class"] == focus.get("class")]
            expect(focused, f"{what}: Tab left the controls ({focus})")
            expect(any(seen_whole(c["rect"], g["client"]) for c in focused),
                   f"{what}: the focused {focus.get('text')!r} at {focused[0]['rect']} is not "
                   f"shown in the window {g['client']}")
        # The scroll bar: from the top, a page at a time, to the end (where the controls stop
        # moving). The probe cannot read another program's scroll bar under Wine: the controls'
        # places tell how far the view went.
        self.h.ask(f"wscroll {title}|0|top")
        top = None
        place = None
        for _ in range(20):
            g = self.geometry(title)
            for i, c in enumerate(g["controls"]):
                if c["visible"] and seen_whole(c["rect"], g["client"]):
                    seen.add(i)
            first_y = g["controls"][0]["rect"][1]
            top = first_y if top is None else top
            if place == first_y:
                break
            place = first_y
            self.h.ask(f"wscroll {title}|0|pagedown")
        missing = [c["text"] or c["class"] for i, c in enumerate(g["controls"])
                   if c["visible"] and c["rect"][2] > 0 and c["rect"][3] > 0 and i not in seen]
        expect(not missing, f"{what}: never shown whole: {missing}")
        self.h.ask(f"wscroll {title}|0|top")
        w = g["window"]
        scrolled = top - place
        self.findings.append(
            f"{setup:14} {what:22} window {w[2]}x{w[3]} in work area {g['work'][2]}x"
            f"{g['work'][3]}; " + (f"scrolls {scrolled} px" if scrolled else "no scrolling"))

    def check_accessibility(self, what, title):
        """What a screen reader hears of each control: the buttons as push buttons with their
        text, the entry with its label, the texts as text, the drawings with what they show."""
        controls = self.h.ask(f"acc {title}|0")["controls"]
        expect(controls, f"{what}: no accessible controls")
        if all("error" in c for c in controls):
            # Wine's oleacc cannot hand an accessible object to another process
            # (LresultFromObject fails with E_NOINTERFACE): test_form_window reads the toolkit's
            # objects inside the process instead.
            self.findings.append(f"{what}: accessible objects not handed across processes by "
                                 f"this Wine ({controls[0]['error']:#x})")
            return []
        expect(not any("error" in c for c in controls), f"{what}: {controls}")
        windows = self.windows(title)[0]["controls"]
        texts = [c["text"] for c in windows if c["visible"]]
        for c in controls:
            cls = c["class"].lower()
            if cls == "button" and c["role"] == ROLE_CHECKBUTTON:
                expect(c["name"] in texts, f"{what}: check box named {c['name']!r}")
            elif cls == "button":
                expect(c["role"] == ROLE_PUSHBUTTON and c["name"] in texts,
                       f"{what}: button {c}")
            elif cls == "edit":
                expect(c["role"] == ROLE_TEXT and c["name"], f"{what}: entry {c}")
            elif c["role"] == ROLE_GRAPHIC:
                expect(c["name"], f"{what}: a drawing without a name")
            else:
                expect(c["role"] == ROLE_STATICTEXT and (not c["name"] or c["name"] in texts),
                       f"{what}: text {c}")
        self.accessibility[what] = [(c["class"], c["role_text"], c["name"]) for c in controls]
        return controls

    def high_contrast(self, setup):
        """High contrast switched on while the program runs: the main window takes the system's
        colours (none of the palette's backgrounds left); switched off, the palette again."""
        if not self.h.ask("contrast on")["ok"]:
            self.findings.append(f"{setup:14} high contrast          not offered by this Wine")
            self.h.ask("contrast off")
            return
        try:
            shot = self.picture(setup, "status-view-high-contrast", MAIN)
            counts = self.h.colours(shot, 0, 0, 10000, 10000)
            palette = sum(counts.get(c, 0) for c in BACKGROUNDS)
            expect(palette == 0, f"high contrast: {palette} pixels still in the palette's "
                   f"backgrounds: {sorted(counts.items(), key=lambda kv: -kv[1])[:5]}")
        finally:
            expect(self.h.ask("contrast off")["ok"], "high contrast could not be switched off")
        shot = self.picture(setup, "status-view-after-high-contrast", MAIN)
        counts = self.h.colours(shot, 0, 0, 10000, 10000)
        expect(counts.get(BG, 0) > 0, "the palette did not come back after high contrast")
        self.findings.append(f"{setup:14} high contrast          system colours on, palette back "
                             "when off")

    # ---- one screen --------------------------------------------------------------------

    def one_screen(self, setup, screen, dpi, first):
        h = self.h
        h.set_display(screen, dpi)
        s = self.start()
        if not SHOTS_ONLY:
            self.check_window(setup, "pairing view", MAIN)
            if first:
                controls = self.check_accessibility("pairing view", MAIN)
                entry = [c for c in controls if c["class"].lower() == "edit"]
                expect(not controls or entry[0]["name"] == "Enter your pairing code:",
                       f"the entry is not named by its label: {entry}")
        self.picture(setup, "pairing-view", MAIN)
        h.ask("wscroll " + MAIN + "|0|top")
        self.pair(h.new_code() if not first else None)
        s = self.screen_when(
            "the completion card", lambda s: s.starting(f"Flight Complete {DASH} CRVN-") and
            s.shows("No active Corvane flight"), 120)
        time.sleep(0.5)
        if not SHOTS_ONLY:
            self.check_window(setup, "status view with card", MAIN)
            if first:
                controls = self.check_accessibility("status view", MAIN)
                names = [c["name"] for c in controls if c["role"] == ROLE_GRAPHIC]
                expect(not controls or any(n.startswith("Touchdown ") for n in names),
                       f"no text for the touchdown chart: {names}")
        self.picture(setup, "status-view", MAIN)
        if not SHOTS_ONLY:
            # Where the view scrolls: its end too, with the completion card's chart.
            h.ask(f"wscroll {MAIN}|0|bottom")
            self.picture(setup, "status-view-end", MAIN)
            h.ask(f"wscroll {MAIN}|0|top")
        if first and not SHOTS_ONLY:
            self.high_contrast(setup)

        # The other two windows: opened from the status view and from the tray menu.
        for what, title, command in (("diagnostics", DIAGNOSTICS, "click Diagnostics"),
                                     ("settings", SETTINGS, f"tray_command {TRAY_SETTINGS}")):
            expect(h.ask(command)["ok"], f"{command!r} failed")
            self.windows_when(f"the {what} window", title, lambda w: len(w) == 1)
            if not SHOTS_ONLY:
                self.check_window(setup, what, title)
                if first:
                    self.check_accessibility(what, title)
            self.picture(setup, what, title)
            expect(h.ask(f"wclose {title}|0")["ok"], f"the {what} window did not close")

        # Unpaired again, so the next screen starts at the pairing view.
        expect(h.ask("click Unpair this device")["ok"], "Unpair could not be pressed")
        wait_for("the unpair question", lambda: h.ask("dialog")["open"], 10)
        expect(h.ask("dialog_click &Yes")["ok"], "Yes could not be pressed")
        self.screen_when("the pairing view after unpairing", pairing_view)
        expect(h.ask(f"tray_command {TRAY_EXIT}")["ok"], "the tray menu's Exit failed")
        self.expect_clean_exit()

    def screens(self):
        for i, (setup, screen, dpi) in enumerate(SETUPS[:1] if SHOTS_ONLY else SETUPS):
            started = time.monotonic()
            self.one_screen(setup, screen, dpi, first=i == 0)
            print(f"     {setup} ({time.monotonic() - started:.0f} s)")
        if SHOTS_ONLY:
            return
        print("findings:")
        for line in self.findings:
            print("  " + line)
        print("accessibility (window: class, role, name):")
        for what, rows in self.accessibility.items():
            for cls, role, name in rows:
                print(f"  {what:14} {cls:8} {role:16} {json.dumps(name, ensure_ascii=False)}")


def main():
    parser = argparse.ArgumentParser(description="e2e screens: every window on every screen")
    parser.add_argument("--shots-only", action="store_true",
                        help="the large screen's pictures only, without checks")
    env = {"SIMREPLAY_SPEED": "8", "SIMREPLAY_START_S": "330"}
    return run_scenario("e2e screens", Screens, ["screens"], env=env,
                        shot_prefix="failed-screens-", parser=parser)


if __name__ == "__main__":
    sys.exit(main())
