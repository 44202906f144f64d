#!/usr/bin/env python3
"""The demo: Corvane Skyloom under Wine, paired with the development service, streaming a
recorded circuit from the SimConnect replay until the landing is verified.

With a display (DISPLAY set and reachable) the window opens there and the pairing code is
printed for you to type. Without one, the demo runs on a private Xvfb display, types the code
itself, prints the progress and saves screenshots of both views to build/demo/.
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import BUILD, EXIT_COMMAND, Failure, Harness, needed_files, wait_for  # noqa: E402

SHOTS = os.path.join(BUILD, "demo")
DASH = "\u2014"


def usable_display():
    display = os.environ.get("DISPLAY")
    if not display:
        return None
    probe = subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=False)
    return display if probe.returncode == 0 else None


def say(text):
    print(f"demo: {text}", flush=True)


def follow(h, app, interactive):
    """Prints the progress from the window's own texts until the landing is verified and its
    figures are on the card."""
    said = set()
    last_count = -1
    deadline = time.monotonic() + (3600 if interactive else 150)
    while time.monotonic() < deadline:
        if app.poll() is not None:
            return False
        s = h.screen()
        if "paired" not in said and s.shows("SKYLOOM STATUS") and s.hidden("STEP 1"):
            said.add("paired")
            say("paired \u2713 (status view showing)")
        if "streaming" not in said and s.shows("Telemetry Streaming"):
            said.add("streaming")
            flight = s.starting("CRVN-")
            say(f"streaming telemetry for flight {flight[0] if flight else '?'}")
        for text in s.texts():
            match = re.fullmatch(r"(\d+) samples sent \u00b7 (\d+) uploads", text)
            if match and int(match.group(1)) != last_count and int(match.group(1)) > 0:
                last_count = int(match.group(1))
                if last_count % 5 == 0 or last_count < 3:
                    say(f"samples uploaded: {match.group(1)} ({match.group(2)} uploads)")
        done = s.starting(f"Flight Complete {DASH}")
        if done and "verified" not in said:
            said.add("verified")
            rate = re.search(r"Landing rate: (-?\d+) fpm", done[0])
            say(f"landing verified at {rate.group(1)} fpm" if rate else "landing verified")
            verified_at = time.monotonic()
        # The landing's own figures follow once the simulator's frames of the roll-out are in
        # (a few seconds); without them after ten, the card stays as it is.
        if "verified" in said:
            figures = [t for t in s.texts() if re.match(r"^\d+\.\d\d G \u00b7 ", t)]
            if figures:
                say(f"landing report: {figures[0]}")
                return True
            if time.monotonic() - verified_at > 10:
                return True
        time.sleep(0.5)
    return False


def main():
    missing = [p for p in needed_files() if not os.path.exists(p)]
    if missing:
        say("missing build outputs: " + ", ".join(missing))
        return 2
    display = usable_display()
    h = Harness(display=display)
    try:
        say("preparing a private Wine prefix")
        h.boot_wine()
        h.start_devserver()
        say(f"development service on http://127.0.0.1:{h.port}")
        app = h.launch()
        wait_for("the window", lambda: h.screen().shows("PAIR DEVICE"), 60)
        if display:
            say(f"the window is open on {display}: type the pairing code  {h.code}  and press "
                "PAIR DEVICE (end the program from its window menu: Alt+Space, Exit)")
        else:
            say("no display: running on Xvfb and typing the pairing code " + h.code)
            h.screenshot(os.path.join(SHOTS, "pairing-view.png"))
            h.ask("settext " + h.code)
            h.ask("click PAIR DEVICE")
        landed = follow(h, app, interactive=bool(display))
        if not display:
            time.sleep(0.6)
            h.screenshot(os.path.join(SHOTS, "status-view.png"))
            say(f"screenshots saved in {SHOTS}")
            h.ask(f"syscommand {EXIT_COMMAND}")
        status = app.wait(timeout=None if display else 30)
        say(f"program ended with status {status}")
        if not landed and not display:
            say("the landing was not verified in time")
            return 1
        return 0
    except (Failure, subprocess.TimeoutExpired) as error:
        say(f"failed: {error}")
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        h.close()


if __name__ == "__main__":
    sys.exit(main())
