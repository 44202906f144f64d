#!/usr/bin/env python3
"""The end-to-end suite for the tray icon: the real CorvaneSkyloom.exe under Wine and Xvfb with the
notification area Wine provides, driven through the icon's own message-only window as the shell
drives it.

One scenario: the icon appears at start, and comes back after an Explorer restart's broadcast
(which only the main window hears); the close button and "Minimise to tray" withdraw the
window (hidden, not minimised); selecting the icon and a second launch bring it back in front;
"Diagnostics" and "Settings" open their windows; the landing notification is sent once for the
completed flight, with the window withdrawn at the touchdown; "Exit" ends the program cleanly; a "--tray" start stays hidden until the icon
is selected, and ends cleanly with the session (WM_QUERYENDSESSION and WM_ENDSESSION).

    python3 tests/e2e/e2e_tray.py [--keep]
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (DASH, SHOTS, Scenario, expect, pairing_view, port_free,  # noqa: E402
                     run_scenario, status_view, wait_for)

HIDE_LINE = "Minimised to tray; telemetry continues"
NOTIFICATION_LINE = f"Landing notification: Flight Complete {DASH} CRVN-"

# The tray menu, in order: the probe chooses items by their place.
OPEN_APP, OPEN_CORVANE, DIAGNOSTICS, SETTINGS, CHECK_FOR_UPDATES, RESTART_TO_UPDATE, EXIT = range(7)
# The windows the two menu items open, by title.
OPENED_WINDOWS = [(DIAGNOSTICS, "Diagnostics", "Corvane Skyloom diagnostics"),
                  (SETTINGS, "Settings", "Skyloom settings")]


def withdrawn(screen):
    return screen.found and not screen.window_visible and not screen.iconic


def shown(screen):
    return screen.found and screen.window_visible and not screen.iconic


class TraySuite(Scenario):
    def icon_when(self, timeout_s=30):
        return wait_for("the tray icon", lambda: (lambda t: t if t["found"] and t["icon"] else None)(
            self.h.ask("tray")), timeout_s)

    def menu(self, item):
        expect(self.h.ask(f"tray_command {item}")["ok"], f"tray menu item {item} could not be chosen")

    def in_front(self, what):
        self.screen_when(what, shown)
        wait_for(f"{what}: the window in front", lambda: self.h.ask("front")["foreground"], 10)

    # ---- the steps ----------------------------------------------------------------------

    def icon_at_start(self):
        self.start(view=lambda s: shown(s) and pairing_view(s))
        tray = self.icon_when()
        expect(not tray["visible"], "the tray's own window is on the screen")
        expect("window-only mode" not in self.h.log(), "the program went window-only")

    def icon_back_after_explorer_restart(self):
        # The icon's window is message-only, so the broadcast reaches the main window, which hands
        # it on; the icon comes back while the window stays where it was.
        expect(self.h.ask("tray_forget")["ok"], "the icon could not be taken out")
        expect(not self.h.ask("tray")["icon"], "the notification area still has the icon")
        expect(self.h.ask("taskbar_created")["ok"], "TaskbarCreated could not be broadcast")
        self.icon_when(10)
        expect(shown(self.h.screen()), "the broadcast moved the window")

    def menu_opens_and_closes(self):
        # The menu needs a top-level owner that can take the foreground; the icon's window is not
        # one, so the menu brings its own for as long as it is open.
        expect(self.h.ask("tray_menu")["ok"], "the icon's menu could not be asked for")
        wait_for("the icon's menu", lambda: self.h.ask("popup_menu")["shown"], 10)
        self.h.screenshot(os.path.join(SHOTS, "tray-menu.png"))
        expect(self.h.ask("key escape")["ok"], "Escape could not be typed")
        wait_for("the menu to close", lambda: not self.h.ask("popup_menu")["shown"], 10)
        expect(self.app.poll() is None and self.h.ask("tray")["icon"],
               "closing the menu took the icon or the program with it")

    def close_button_withdraws(self):
        expect(self.h.ask("close")["ok"], "the close button could not be pressed")
        self.screen_when("the window to be withdrawn", withdrawn)
        self.log_count_when("the hide line", HIDE_LINE, 1)
        expect(self.app.poll() is None, "the close button ended the program")
        expect(self.h.ask("tray")["icon"], "the icon went away with the window")

    def default_item_shows(self):
        expect(self.h.ask("tray_select")["ok"], "the icon could not be selected")
        self.in_front("the window after selecting the icon")

    def pair_device(self):
        self.pair()

    def minimise_button_withdraws(self):
        expect(self.h.ask("click Minimise to tray")["ok"], "'Minimise to tray' could not be pressed")
        self.screen_when("the window to be withdrawn", withdrawn)
        self.log_count_when("the second hide line", HIDE_LINE, 2)

    def second_launch_shows(self):
        self.hand_over()
        self.in_front("the window after a second launch")

    def diagnostics_and_settings(self):
        # Each choice opens a window of its own: twice gives two, owned by the main window.
        for item, name, title in OPENED_WINDOWS:
            self.menu(item)
            self.menu(item)
            found = wait_for(f"two {name} windows", lambda: (
                lambda w: w if len(w) >= 2 else None)(
                [w for w in self.h.ask("others")["windows"] if w["title"] == title]), 15)
            expect(all(w["owned_by_main"] for w in found), f"a {name} window has no owner")
        self.screen_when("the main window still shown", shown)
        expect(self.app.poll() is None, "the program ended")

    def landing_notification_once(self):
        # Withdrawn to the tray before the touchdown, the window draws nothing, yet the landing is
        # still noticed; shown again, it shows the completion card.
        landed_before = NOTIFICATION_LINE in self.h.log()
        if not landed_before:
            hides = self.h.log().count(HIDE_LINE)
            expect(self.h.ask("close")["ok"], "the close button could not be pressed")
            self.screen_when("the window to be withdrawn before the landing", withdrawn)
            self.log_count_when("the hide line before the landing", HIDE_LINE, hides + 1)
        self.log_count_when("the landing notification", NOTIFICATION_LINE, 1, 180)
        if landed_before:
            print("     the flight landed before the window could be withdrawn")
        else:
            log = self.h.log()
            expect(log.rindex(HIDE_LINE) < log.index(NOTIFICATION_LINE),
                   "the window was not withdrawn when the landing was noticed")
            expect(withdrawn(self.h.screen()), "the landing put the window back on screen")
            expect(self.h.ask("tray_select")["ok"], "the icon could not be selected")
            self.in_front("the window after the landing")
        completed = [f for f in self.h.control("GET", "flights")["flights"]
                     if f.get("state") == "completed"]
        expect(len(completed) == 1, f"the service does not have one completed flight: {completed}")
        line = [l for l in self.h.log().splitlines() if NOTIFICATION_LINE in l][0]
        s = self.screen_when("the completion card", lambda s: s.starting(f"Flight Complete {DASH}"))
        card_title = s.starting(f"Flight Complete {DASH}")[0].splitlines()[0]
        expect(line.endswith("Landing notification: " + card_title),
               f"the notification {line!r} is not for the card's flight {card_title!r}")
        # The completion stays in every snapshot that follows: several more interface passes
        # (one each 400 ms) must not repeat the notification.
        time.sleep(2.0)
        expect(self.h.log().count(NOTIFICATION_LINE) == 1, "the landing notification repeated")

    def exit_from_menu(self):
        self.menu(EXIT)
        self.expect_clean_exit()
        log = self.h.log()
        run = log[log.rindex("Exit requested"):]
        expect("Skyloom engine stopped" in run, "the engine was not stopped after Exit")
        expect(not self.h.ask("tray")["found"], "the tray's window outlived the program")
        wait_for("the port to be free", port_free, 10)

    def tray_start_hidden(self):
        hides = self.h.log().count(HIDE_LINE)
        self.app = self.h.launch("--tray")
        self.icon_when(60)
        self.log_count_when("the hide line of the --tray start", HIDE_LINE, hides + 1)
        # The interface loop starts right after the hide: give it time to (wrongly) show the
        # window before looking.
        time.sleep(1.0)
        s = self.h.screen()
        expect(withdrawn(s), f"a --tray start put the window on screen (visible={s.window_visible},"
               f" iconic={s.iconic})")
        expect(self.h.ask("tray_select")["ok"], "the icon could not be selected")
        self.in_front("the window of the --tray start after selecting the icon")
        expect(status_view(self.h.screen()), "a paired start does not show the status view")

    def session_end_ends_cleanly(self):
        # Windows ends the session: the program says yes, and has run its whole exit sequence
        # (engine stopped, icon gone, last log line written) by the time it answers, well within
        # the 5 s Windows gives it.
        answer = self.h.ask("endsession")
        expect(answer["ok"], f"the end of the session could not be sent: {answer}")
        expect(answer["query_answer"] == 1, f"WM_QUERYENDSESSION answered {answer['query_answer']}")
        expect(answer["end_ms"] < 5000, f"WM_ENDSESSION took {answer['end_ms']} ms")
        print(f"     the exit sequence ran in {answer['end_ms']} ms of WM_ENDSESSION")
        log = self.h.log()
        run = log[log.rindex("Windows session ending"):]
        expect("Skyloom engine stopped" in run, "the engine was not stopped before the answer")
        expect(run.rstrip().endswith("INFO     Corvane Skyloom exited cleanly"),
               f"the exit sequence had not ended when the program answered: {run[-300:]!r}")
        self.expect_clean_exit()
        expect(self.h.log().count("exited cleanly") == log.count("exited cleanly"),
               "the clean exit was logged twice")
        expect(not self.h.ask("tray")["found"], "the tray's window outlived the program")


STEPS = ["icon_at_start", "icon_back_after_explorer_restart", "menu_opens_and_closes",
         "close_button_withdraws", "default_item_shows", "pair_device",
         "minimise_button_withdraws", "second_launch_shows", "diagnostics_and_settings",
         "landing_notification_once", "exit_from_menu", "tray_start_hidden", "session_end_ends_cleanly"]


if __name__ == "__main__":
    sys.exit(run_scenario("e2e tray", TraySuite, STEPS, shot_prefix="failed-tray-"))
