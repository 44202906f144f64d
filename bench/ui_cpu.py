#!/usr/bin/env python3
"""The desktop interface's CPU use under Wine: CPU seconds of the program's Wine process (and of
the wineserver beside it) over a fixed period, idle on the pairing view, streaming telemetry on
the status view, and withdrawn to the tray while streaming; beside a bare Win32 window of the
same size built and measured in the same run.

    unshare -n sh -c 'ip link set lo up && python3 bench/ui_cpu.py [--exe PATH] [--period 60]'

Needs the e2e build (CorvaneSkyloom.exe, the probe, the replay, the development service).
Another run holding the single-instance port must not be running in the same network namespace.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import BUILD, ROOT, Harness, pairing_view, status_view, wait_for  # noqa: E402

BARE_SOURCE = os.path.join(ROOT, "bench", "bare_window.cpp")
BARE_EXE = os.path.join(BUILD, "ui_cpu", "bare_window.exe")
TICKS = os.sysconf("SC_CLK_TCK")


def build_bare_window():
    os.makedirs(os.path.dirname(BARE_EXE), exist_ok=True)
    subprocess.run(["x86_64-w64-mingw32-g++-posix", "-O2", "-municode", "-mwindows", "-static",
                    BARE_SOURCE, "-o", BARE_EXE], check=True)


def pids_running(name, prefix):
    """Linux processes of the Wine prefix `prefix` whose command line names `name` (Wine keeps
    the .exe path in it). Other runs on the same machine have prefixes of their own."""
    found = []
    wanted = f"WINEPREFIX={prefix}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if name in cmdline and "python" not in cmdline and wanted in environ:
            found.append(int(entry))
    return found


def cpu_s(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def measure(name, prefix, period_s):
    """CPU seconds of the process named `name` and of the wineserver over `period_s`."""
    program = pids_running(name, prefix)
    server = pids_running("wineserver", prefix)
    if not program:
        raise harness.Failure(f"no running process named {name}")
    before = cpu_s(program), cpu_s(server)
    time.sleep(period_s)
    after = cpu_s(program), cpu_s(server)
    return after[0] - before[0], after[1] - before[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=harness.EXE, help="the CorvaneSkyloom.exe to measure")
    parser.add_argument("--period", type=float, default=60.0, help="seconds per measurement")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds before each one")
    args = parser.parse_args()
    harness.EXE = os.path.abspath(args.exe)
    build_bare_window()

    # Real time, from the start of the recorded circuit: several minutes of streaming.
    h = Harness(speed="1", start_s="0")
    rows = []
    try:
        h.boot_wine()
        h.start_devserver()
        prefix = h.env["WINEPREFIX"]

        bare = subprocess.Popen(["wine", BARE_EXE], env=h.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_for("the bare window", lambda: pids_running("bare_window.exe", prefix), 30)
        time.sleep(args.settle)
        rows.append(("bare Win32 window",) + measure("bare_window.exe", prefix, args.period))
        bare.kill()
        subprocess.run(["wine", "taskkill", "/F", "/IM", "bare_window.exe"], env=h.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

        h.launch()
        wait_for("the pairing view", lambda: pairing_view(h.screen()), 60)
        time.sleep(args.settle)
        rows.append(("pairing view, idle",) + measure("CorvaneSkyloom.exe", prefix, args.period))

        h.ask("settext " + h.code)
        h.ask("click PAIR DEVICE")
        wait_for("streaming", lambda: (lambda s: status_view(s) and s.shows("Telemetry Streaming"))(
            h.screen()), 60)
        time.sleep(args.settle)
        rows.append(("status view, streaming",) + measure("CorvaneSkyloom.exe", prefix, args.period))

        h.ask("click Minimise to tray")
        wait_for("the window withdrawn", lambda: not h.screen().window_visible, 20)
        time.sleep(args.settle)
        rows.append(("withdrawn to the tray, streaming",) +
                    measure("CorvaneSkyloom.exe", prefix, args.period))
    finally:
        h.close()

    print(f"CPU seconds over {args.period:.0f} s under Wine ({os.path.basename(args.exe)}: "
          f"{args.exe})")
    print(f"| {'state':34} | program s | % of a core | wineserver s |")
    print(f"|{'-' * 36}|-----------|-------------|--------------|")
    for state, program, server in rows:
        print(f"| {state:34} | {program:9.2f} | {100 * program / args.period:10.2f}% | "
              f"{server:12.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
