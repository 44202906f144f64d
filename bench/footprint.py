#!/usr/bin/env python3
"""Footprint: what Corvane Skyloom costs a simmer's PC, beside yardsticks that do the same work.

Runs the program under Wine on a private display, against the development service and the
SimConnect replay, beside two yardsticks built in the same run and sampled over the same intervals:
a bare one-window Win32 program (bench/bare_window.cpp), and the same with as many idle threads as
the program has while streaming (counted from the process). Figures:

  - CPU: seconds of CPU per minute of wall time, summed over the process's threads, in every phase
    of a flight (on the ground, climbing, above 3,000 ft, on final with the high-rate capture),
    with the window shown and withdrawn to the tray, and with the diagnostics window open. The
    replay stands in for the simulator, which answers from a process of its own: it counts the
    time spent inside its calls (SIMREPLAY_COST_FILE), and that share is taken out of the
    program's figure and shown apart;
  - private memory: the process's anonymous resident memory (RssAnon), beside both yardsticks;
  - new TCP connections per minute to the service (through a counting relay), and in a session;
  - the time from launch to the window shown, beside the bare window and Wine's own Notepad, each
    launched in turn, the median of three.

The packaged program sends its device token over https only, so it talks to the service through
nginx with a certificate from a test authority made for the run (tests/e2e/tls_front.py), in a
network and mount namespace of its own (the script re-executes itself under `unshare -n -m`),
which also keeps the program's fixed single-instance port to itself.

Each flight phase is a session of its own: the program is started with the replay at the phase's
start and streams it in real time. Machines here are shared and noisy: CPU time, not wall time, is
measured, and wall-clock figures are compared only within one run.

    python3 bench/footprint.py [--exe PATH] [--bare PATH] [--seconds 30] [--threads] [--breakdown]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import BUILD, ROOT, Failure, Harness, wait_for  # noqa: E402
import tls_front  # noqa: E402

# nginx's https port in front of the development service, on the run's own loopback.
TLS_PORT = 8443

FLIGHTS = os.path.join(ROOT, "tools", "simreplay", "flights")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
LAUNCHES = 3
BARE_TITLE = "Bare window"
PROGRAM_TITLE = "Corvane Skyloom"
NOTEPAD_TITLE = "Untitled - Notepad"

# Flight phases: a recording and where in it the session starts; each holds its phase for longer
# than the measurements of its session (the circuit climbs from 104 s, level at 1,022 ft from
# 195 s, descends from 250 s and touches down at 370 s; the go-around cruises above 3,000 ft by
# both altitude and height from 262 s to 365 s). The flare's session starts as the circuit passes
# 300 ft: the simulator's every frame is read from 250 ft (338 s) to 3 s after the contact (373 s),
# and its one row (the window shown) is measured inside that time.
PHASES = [
    ("on the ground", "circuit.csv", 0, False),
    ("climbing, capture", "circuit.csv", 104, True),
    ("above 3,000 ft", "go_around.csv", 262, False),
    ("final, capture", "circuit.csv", 280, False),
    ("flare, every frame", "circuit.csv", 333, False),
]
# Phases measured with the window shown only: their phase is over before a second row.
SHOWN_ONLY = {"flare, every frame"}


class CountingRelay:
    """A TCP relay in front of the development service that counts the connections made to it."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.opened = []  # monotonic times of accepted connections
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.opened.append(time.monotonic())
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def count_between(self, start, end):
        with self.lock:
            return sum(1 for t in self.opened if start <= t < end)


def pid_of(image_name, prefix, argument=None):
    """The Linux process id of the Wine process running `image_name` in this run's Wine prefix
    (None while there is none), with `argument` on its command line when given, else with none;
    other runs' Wine processes on the machine are not counted."""
    wanted = image_name.lower()
    in_prefix = f"WINEPREFIX={prefix}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                words = f.read().decode("utf-8", "replace").split("\0")
            first = words[0]
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if not (first.replace("\\", "/").lower().endswith("/" + wanted) and in_prefix in environment):
            continue
        if (argument in words) if argument else not any(words[1:]):
            return int(entry)
    return None


def cpu_seconds(pid):
    """CPU time of every thread of the process, in seconds (nanosecond resolution)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def cpu_by_thread(pid):
    """CPU seconds of each thread of the process, by the thread's name (summed over threads of one
    name)."""
    by_name = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                seconds = int(f.read().split()[0]) / 1e9
        except OSError:
            continue
        by_name[name] = by_name.get(name, 0.0) + seconds
    return by_name


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def replay_seconds(path):
    """The seconds the replay has spent inside its calls, as it last wrote them (0 before)."""
    try:
        with open(path) as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0.0


def memory_mb(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("RssAnon", "VmRSS"):
                fields[key] = int(value.split()[0]) / 1024
    return fields.get("RssAnon", 0.0), fields.get("VmRSS", 0.0)


def anonymous_by_mapping(pid):
    """Anonymous resident memory in KB by what it is mapped from: a file's name (a Wine DLL, a
    host library; its relocated or written pages), or the kind of mapping ("[heap]", "[anon]")."""
    by_name = {}
    name = "[anon]"
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and ":" in head[3]:
                name = os.path.basename(head[5].strip()) if len(head) > 5 else "[anon]"
                name = name or "[anon]"
            elif line.startswith("Anonymous:"):
                by_name[name] = by_name.get(name, 0) + int(line.split()[1])
    return by_name


def loaded_modules(pid):
    """The Windows and host libraries mapped into the process, by file name."""
    names = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) > 5 and parts[5].strip().lower().endswith((".dll", ".so", ".drv", ".exe")) \
                    or len(parts) > 5 and ".so." in parts[5]:
                names.add(os.path.basename(parts[5].strip()))
    return names


def anonymous_regions(pid, at_least_kb):
    """The anonymous mappings holding at least `at_least_kb` of private memory: (KB, size KB)."""
    regions = []
    size_kb = 0
    named = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and ":" in head[3]:
                start, end = (int(x, 16) for x in head[0].split("-"))
                size_kb = (end - start) // 1024
                named = len(head) > 5 and head[5].strip() != ""
            elif line.startswith("Anonymous:") and not named:
                kb = int(line.split()[1])
                if kb >= at_least_kb:
                    regions.append((kb, size_kb))
    return sorted(regions, reverse=True)


def print_breakdown(phase_name, pids, at_least_kb=64):
    names = list(pids)
    maps = {name: anonymous_by_mapping(pid) for name, pid in pids.items()}
    rows = sorted(set().union(*maps.values()),
                  key=lambda row: maps["bare"].get(row, 0) - maps["program"].get(row, 0))
    print(f"\nprivate memory by mapping, {phase_name} (KB: {' | '.join(names)})")
    for row in rows:
        values = [maps[name].get(row, 0) for name in names]
        if max(values) - min(values) >= at_least_kb:
            print("  " + " | ".join(f"{v:8d}" for v in values) + f"  {row}")
    print("  " + " | ".join(f"{sum(maps[name].values()):8d}" for name in names) + "  all")
    modules = {name: loaded_modules(pid) for name, pid in pids.items()}
    print("  modules the program has and the bare window has not: " +
          " ".join(sorted(modules["program"] - modules["bare"])))
    for name, pid in pids.items():
        print(f"  anonymous regions of {name} (private KB/size KB): " +
              " ".join(f"{kb}/{size}" for kb, size in anonymous_regions(pid, 96)))


def measure(pids, seconds, replay_cost_file=None, by_thread=False):
    """CPU seconds per minute and memory of each process over the same interval; for the program
    also the replay's share and, with `by_thread`, the CPU of each of its threads."""
    start_cpu = {name: cpu_seconds(pid) for name, pid in pids.items()}
    start_threads = cpu_by_thread(pids["program"]) if by_thread else {}
    start_replay = replay_seconds(replay_cost_file) if replay_cost_file else 0.0
    start = time.monotonic()
    time.sleep(seconds)
    lasted = time.monotonic() - start
    figures = {}
    for name, pid in pids.items():
        private, resident = memory_mb(pid)
        figures[name] = {
            "cpu_s_per_min": (cpu_seconds(pid) - start_cpu[name]) * 60.0 / lasted,
            "private_mb": private,
            "resident_mb": resident,
        }
    program = figures["program"]
    program["replay_s_per_min"] = 0.0
    if replay_cost_file:
        program["replay_s_per_min"] = (replay_seconds(replay_cost_file) - start_replay) * 60.0 / lasted
        program["cpu_s_per_min"] = max(0.0, program["cpu_s_per_min"] - program["replay_s_per_min"])
    if by_thread:
        now = cpu_by_thread(pids["program"])
        program["threads"] = {name: (now[name] - start_threads.get(name, 0.0)) * 60.0 / lasted
                              for name in now}
    return figures, start, start + lasted


def window_visible(h, title):
    """Whether a visible top-level window has this exact title. A search that hangs (xdotool can,
    on a window that goes while it looks) counts as not yet."""
    try:
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                              env=h.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=5).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def window_shown_after(h, process_launch, title, timeout_s=60):
    """Seconds from launch to a visible top-level window with this exact title."""
    start = time.monotonic()
    process = process_launch()
    wait_for(f"the window {title!r}", lambda: window_visible(h, title), timeout_s, interval_s=0.02)
    return process, time.monotonic() - start


def percent_of_core(cpu_s_per_min):
    return cpu_s_per_min / 60.0 * 100.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    parser.add_argument("--exe", default=None, help="the program (default: the release build)")
    parser.add_argument("--bare", default=None, help="the bare window built in the same run")
    parser.add_argument("--simconnect", default=None,
                        help="the SimConnect replay (default: the one built beside the program)")
    parser.add_argument("--seconds", type=float, default=30.0, help="length of each measurement")
    parser.add_argument("--settle", type=float, default=6.0, help="pause before each measurement")
    parser.add_argument("--breakdown", action="store_true",
                        help="after each phase, private memory by mapping (DLL, heap) of each")
    parser.add_argument("--threads", action="store_true",
                        help="after each phase, the program's CPU by thread")
    parser.add_argument("--phases", default=None,
                        help="only the flight phases whose names contain one of these words "
                             "(comma-separated)")
    args = parser.parse_args()
    exe = args.exe or os.path.join(BUILD, "windows-release", "src", "CorvaneSkyloom.exe")
    bare = args.bare or os.path.join(os.path.dirname(os.path.dirname(exe)), "bench", "bare_window.exe")
    # The replay stands in for the simulator's own SimConnect.dll, a release build: built with
    # the program's flags, so that its debug information (mapped by Wine with the image) is not
    # counted as the program's memory.
    simconnect = args.simconnect or os.path.join(os.path.dirname(os.path.dirname(exe)), "tools",
                                                 "simreplay", "SimConnect.dll")
    for path in (exe, bare, simconnect):
        if not os.path.exists(path):
            print(f"footprint: missing {path}", file=sys.stderr)
            return 2
    if not shutil.which("nginx") or not shutil.which("openssl"):
        print("footprint: run scripts/bootstrap; nginx or openssl is missing", file=sys.stderr)
        return 2
    if not tls_front.in_private_namespace():
        return tls_front.rerun_in_private_namespace(__file__)
    tls_folder = tempfile.mkdtemp(prefix="skyloom-footprint-tls.")
    tls_front.make_certificates(tls_folder)
    tls_front.private_names_and_trust(tls_folder)
    nginx = None

    h = Harness(speed="1", start_s="0")
    try:
        shutil.copy(exe, os.path.join(h.app_dir, "CorvaneSkyloom.exe"))
        shutil.copy(bare, os.path.join(h.app_dir, "bare_window.exe"))
        shutil.copy(simconnect, os.path.join(h.app_dir, "SimConnect.dll"))
        for _, flight, _, _ in PHASES:
            shutil.copy(os.path.join(FLIGHTS, flight), h.app_dir)
        h.boot_wine()
        h.start_devserver()
        nginx = tls_front.start_nginx(tls_folder, h.port, {"trusted": TLS_PORT})
        # The relay counts the program's own connections, TLS passing through it untouched.
        relay = CountingRelay(TLS_PORT)
        h.env["CORVANE_API_BASE"] = f"https://{tls_front.NAME}:{relay.port}"
        replay_cost = os.path.join(h.app_dir, "replay-cost.txt")
        h.env["SIMREPLAY_COST_FILE"] = "C:\\Corvane Skyloom\\replay-cost.txt"
        prefix = h.env["WINEPREFIX"]
        bench = Bench(h, relay, args, replay_cost)

        launches = bench.launch_in_turn()
        pids = bench.pids()
        rows = [bench.phase("idle, pairing view", pids)]

        # Pair through the window; every later session starts paired, streaming at once.
        h.ask("settext " + h.code)
        h.ask("click PAIR DEVICE")
        wait_for("streaming", lambda: h.screen().shows("Telemetry Streaming"), 90)
        bench.let_probe_go()
        # The yardstick with the program's threads, counted while it streams.
        wait_for("the program's exchange thread", lambda: "skyloom-http" in cpu_by_thread(
            pids["program"]), 60)
        extra = max(0, thread_count(pids["program"]) - thread_count(pids["bare"]))
        matched = bench.start_matched_bare(extra)
        pids["matched"] = matched
        bench.end_program()

        wanted = [word.strip() for word in args.phases.split(",")] if args.phases else None
        sessions = []
        for name, flight, start_s, with_diagnostics in PHASES:
            if wanted and not any(word in name for word in wanted):
                continue
            session_rows, connections = bench.flight_phase(pids, name, flight, start_s,
                                                           with_diagnostics)
            rows.extend(session_rows)
            sessions.append(connections)

        print_table(rows, launches, sessions, extra)
        return 0
    except Failure as failure:
        print(f"footprint: {failure}", file=sys.stderr)
        print(h.log()[-3000:], file=sys.stderr)
        return 1
    finally:
        h.close()
        if nginx and nginx.poll() is None:
            nginx.terminate()
            nginx.wait(timeout=10)
        tls_front.remove_trust()
        shutil.rmtree(tls_folder, ignore_errors=True)


class Bench:
    """The run's programs: launching them, their sessions and the measurements."""

    def __init__(self, h, relay, args, replay_cost):
        self.h = h
        self.relay = relay
        self.args = args
        self.replay_cost = replay_cost
        self.prefix = h.env["WINEPREFIX"]
        self.keep = []  # yardstick processes, ended with the run

    def wine(self, *command):
        return subprocess.Popen(["wine", *command], env=self.h.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def launch_bare(self):
        return self.wine(os.path.join(self.h.app_dir, "bare_window.exe"))

    def launch_notepad(self):
        return self.wine("notepad")

    def let_probe_go(self):
        """The probe's questions are work for the program: it goes before a measurement."""
        if self.h.probe:
            self.h.probe.close()
            self.h.probe = None

    def gone(self, image, argument=None):
        return pid_of(image, self.prefix, argument) is None

    def end_program(self):
        self.h.ask("wmclose")  # another program's close request ends it cleanly
        self.let_probe_go()
        wait_for("the program to end", lambda: self.gone("CorvaneSkyloom.exe"), 30)

    def launch_in_turn(self):
        """Seconds from launch to the window shown: the program, Wine's Notepad and the bare window
        in turn, LAUNCHES times, so that whatever else the machine does hits all three alike. The
        program and the bare window of the last round stay."""
        # A first start pays for Wine's own services (wineserver, explorer): not counted.
        for launch, title, image in ((self.launch_bare, BARE_TITLE, "bare_window.exe"),
                                     (self.launch_notepad, NOTEPAD_TITLE, "notepad.exe")):
            process, _ = window_shown_after(self.h, launch, title)
            process.kill()
            process.wait()
            wait_for(f"the first {image} to end", lambda: self.gone(image), 10)
        times = {"program": [], "notepad": [], "bare": []}
        for attempt in range(LAUNCHES):
            last = attempt == LAUNCHES - 1
            _, seconds = window_shown_after(self.h, self.h.launch, PROGRAM_TITLE)
            times["program"].append(seconds)
            notepad, seconds = window_shown_after(self.h, self.launch_notepad, NOTEPAD_TITLE)
            times["notepad"].append(seconds)
            notepad.kill()
            notepad.wait()
            bare, seconds = window_shown_after(self.h, self.launch_bare, BARE_TITLE)
            times["bare"].append(seconds)
            if last:
                self.keep.append(bare)
                break
            bare.kill()
            bare.wait()
            self.end_program()
            wait_for("the yardsticks to end", lambda: self.gone("bare_window.exe")
                     and self.gone("notepad.exe"), 30)
        return {name: statistics.median(values) for name, values in times.items()}

    def pids(self):
        return {"program": wait_for("the program's process",
                                    lambda: pid_of("CorvaneSkyloom.exe", self.prefix), 10),
                "bare": wait_for("the bare window's process",
                                 lambda: pid_of("bare_window.exe", self.prefix), 10)}

    def start_matched_bare(self, threads):
        process = self.wine(os.path.join(self.h.app_dir, "bare_window.exe"), "--threads",
                            str(threads))
        self.keep.append(process)
        return wait_for("the thread-matched bare window",
                        lambda: pid_of("bare_window.exe", self.prefix, str(threads)), 30)

    def phase(self, name, pids, streaming=False):
        time.sleep(self.args.settle)
        replay = self.replay_cost if streaming else None
        figures, start, end = measure(pids, self.args.seconds, replay, self.args.threads)
        connections = self.relay.count_between(start, end) * 60.0 / (end - start)
        if self.args.breakdown:
            print_breakdown(name, pids)
        if self.args.threads:
            threads = figures["program"].get("threads", {})
            print(f"\nCPU by thread, {name} (% of a core): " + ", ".join(
                f"{thread} {percent_of_core(value):.3f}"
                for thread, value in sorted(threads.items(), key=lambda item: -item[1])))
        print(f"footprint: measured {name}", file=sys.stderr, flush=True)
        return name, figures, connections if streaming else None

    def flight_phase(self, pids, name, flight, start_s, with_diagnostics):
        """One session streaming `flight` from `start_s`: window shown, withdrawn, and with the
        diagnostics window open when asked. Returns its rows and the connections it opened."""
        self.h.env["SIMREPLAY_FLIGHT"] = "C:\\Corvane Skyloom\\" + flight
        self.h.env["SIMREPLAY_START_S"] = str(start_s)
        if os.path.exists(self.replay_cost):
            os.remove(self.replay_cost)
        launched = time.monotonic()
        self.h.launch()
        wait_for("streaming", lambda: self.h.screen().shows("Telemetry Streaming"), 60)
        self.let_probe_go()
        pids["program"] = wait_for("the program's process",
                                   lambda: pid_of("CorvaneSkyloom.exe", self.prefix), 10)
        rows = [self.phase(f"{name}, window shown", pids, streaming=True)]
        if name in SHOWN_ONLY:
            connections = self.relay.count_between(launched, time.monotonic())
            self.end_program()
            return rows, connections

        self.h.ask("syscommand 0xF060")  # the title bar's close: withdraws to the tray
        wait_for("the window withdrawn", lambda: not self.h.screen().window_visible, 20)
        self.let_probe_go()
        rows.append(self.phase(f"{name}, withdrawn", pids, streaming=True))

        if with_diagnostics:
            self.h.launch()  # a second launch brings the window back
            wait_for("the window shown again", lambda: self.h.screen().window_visible, 30)
            self.h.ask("click Diagnostics")
            wait_for("the diagnostics window",
                     lambda: "Corvane Skyloom diagnostics" in self.h.ask("titles")["titles"], 30)
            self.let_probe_go()
            rows.append(self.phase(f"{name}, diagnostics open", pids, streaming=True))
        connections = self.relay.count_between(launched, time.monotonic())
        self.end_program()
        return rows, connections


# Targets, % of a core: the whole program while streaming with its window shown or withdrawn, the
# diagnostics window's own share (the same phase with it open, less the phase with the window
# shown) and idle; megabytes above the thread-matched bare window; one connection a session.
CPU_TARGETS = {"idle": 0.05, "window shown": 0.4, "withdrawn": 0.25, "diagnostics open": 0.3}
MEMORY_ABOVE_MATCHED_MB = 3.0


def verdict(value, limit):
    return f"<= {limit:g} {'met' if value <= limit else 'MISSED'}"


def print_table(rows, launches, sessions, extra_threads):
    print()
    print("Footprint under Wine: the program beside its yardsticks over the same interval")
    print(f"(bare: a bare Win32 window; bare+{extra_threads}: the same with {extra_threads} idle "
          "threads, as many as the program has beyond the bare window's while streaming)")
    header = (f"{'phase':<36} {'CPU % of a core: program | bare':>32} {'target':>14} "
              f"{'replay %':>8} {'private MB: program | bare | bare+threads':>42} {'target':>14} "
              f"{'conn/min':>8}")
    print(header)
    print("-" * len(header))
    shown_cpu = {}
    for name, figures, connections in rows:
        p, b = figures["program"], figures["bare"]
        cpu_p, cpu_b = percent_of_core(p["cpu_s_per_min"]), percent_of_core(b["cpu_s_per_min"])
        phase, _, window = name.rpartition(", ")
        kind = "idle" if name.startswith("idle") else window
        if kind == "window shown":
            shown_cpu[phase] = cpu_p
        cpu = f"{cpu_p:7.3f} | {cpu_b:6.3f}"
        target = verdict(cpu_p, CPU_TARGETS[kind]) if kind in CPU_TARGETS else ""
        if kind == "diagnostics open" and phase in shown_cpu:
            own = cpu_p - shown_cpu[phase]
            cpu = f"{cpu_p:7.3f} (own {own:.3f}) | {cpu_b:6.3f}"
            target = verdict(own, CPU_TARGETS[kind])
        matched = figures.get("matched")
        memory = f"{p['private_mb']:5.1f} | {b['private_mb']:5.1f} | "
        memory_target = ""
        if matched:
            above = p["private_mb"] - matched["private_mb"]
            memory += f"{matched['private_mb']:5.1f} ({above:+.1f})"
            memory_target = verdict(above, MEMORY_ABOVE_MATCHED_MB)
        else:
            memory += "    -        "
        replay = "-" if connections is None else f"{percent_of_core(p['replay_s_per_min']):.3f}"
        print(f"{name:<36} {cpu:>32} {target:>14} {replay:>8} {memory:>42} {memory_target:>14} "
              f"{'-' if connections is None else f'{connections:.2f}':>8}")
    launch_target = "met" if launches["program"] <= launches["notepad"] else "MISSED"
    print(f"{'launch to window, median of ' + str(LAUNCHES) + ' (s)':<36} "
          f"{launches['program']:.2f} | Notepad {launches['notepad']:.2f} | "
          f"bare {launches['bare']:.2f}   target: no later than Notepad, {launch_target}")
    one = "met" if sessions and all(n == 1 for n in sessions) else "MISSED"
    print(f"{'connections per streaming session':<36} " + ", ".join(str(n) for n in sessions) +
          f"   target: 1, {one}")
    print()
    print("CPU: the program's own, the replay's share taken out (shown apart); % of a core x 0.6 = "
          "CPU seconds per minute. 'own': the diagnostics window's share, the same phase with the "
          "window shown taken out.")


if __name__ == "__main__":
    sys.exit(main())
