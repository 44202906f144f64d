#!/usr/bin/env python3
"""Footprint: what Corvane Skyloom costs a simmer's PC, beside a bare Win32 window.

Runs the program under Wine on a private display, against the development service and the
SimConnect replay, while a bare one-window Win32 program (bench/bare_window.cpp, built in the same
run) runs beside it, and samples both over the same intervals:

  - private memory: the process's anonymous resident memory (RssAnon), and its resident size;
  - CPU: seconds of CPU per minute of wall time, summed over the process's threads;
  - new TCP connections per minute to the service (through a counting relay);
  - the time from launch to the window shown (the median of three launches of each program).

The packaged program sends its device token over https only, so it talks to the service through
nginx with a certificate from a test authority made for the run (tests/e2e/tls_front.py), in a
network and mount namespace of its own (the script re-executes itself under `unshare -n -m`),
which also keeps the program's fixed single-instance port to itself.

The program is measured idle on the pairing view, streaming a replayed flight with its window
shown, streaming withdrawn to the tray, and streaming with the diagnostics window open. Machines
here are shared and noisy, so wall-clock figures are compared only within one run.

    python3 bench/footprint.py [--exe PATH] [--bare PATH] [--seconds 60]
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
from harness import BUILD, Failure, Harness, wait_for  # noqa: E402
import tls_front  # noqa: E402

# nginx's https port in front of the development service, on the run's own loopback.
TLS_PORT = 8443

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
LAUNCHES = 3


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


def pid_of(image_name, prefix):
    """The Linux process id of the Wine process running `image_name` in this run's Wine prefix
    (None while there is none); other runs' Wine processes on the machine are not counted."""
    wanted = image_name.lower()
    in_prefix = f"WINEPREFIX={prefix}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                first = f.read().split(b"\0")[0].decode("utf-8", "replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if first.replace("\\", "/").lower().endswith("/" + wanted) and in_prefix in environment:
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


def print_breakdown(phase_name, pids, at_least_kb=64):
    program, bare = (anonymous_by_mapping(pids[key]) for key in ("program", "bare"))
    rows = sorted(set(program) | set(bare),
                  key=lambda name: bare.get(name, 0) - program.get(name, 0))
    print(f"\nprivate memory by mapping, {phase_name} (KB: program | bare | difference)")
    for name in rows:
        p, b = program.get(name, 0), bare.get(name, 0)
        if abs(p - b) >= at_least_kb:
            print(f"  {p:8d} | {b:8d} | {p - b:+8d}  {name}")
    print(f"  {sum(program.values()):8d} | {sum(bare.values()):8d} | "
          f"{sum(program.values()) - sum(bare.values()):+8d}  all")


def measure(pids, seconds):
    """CPU seconds per minute and memory of each process over the same interval."""
    start_cpu = {name: cpu_seconds(pid) for name, pid in pids.items()}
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
    return figures, start, start + lasted


def window_shown_after(h, process_launch, title, timeout_s=60):
    """Seconds from launch to a visible top-level window with this exact title."""
    start = time.monotonic()
    process = process_launch()
    wait_for(f"the window {title!r}",
             lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                    env=h.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0,
             timeout_s, interval_s=0.02)
    return process, time.monotonic() - start


def percent_of_core(cpu_s_per_min):
    return cpu_s_per_min / 60.0 * 100.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", default=None, help="the program (default: the release build)")
    parser.add_argument("--bare", default=None, help="the bare window built in the same run")
    parser.add_argument("--simconnect", default=None,
                        help="the SimConnect replay (default: the one built beside the program)")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of each measurement")
    parser.add_argument("--settle", type=float, default=10.0, help="pause before each measurement")
    parser.add_argument("--breakdown", action="store_true",
                        help="after each phase, private memory by mapping (DLL, heap) of both")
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

    # The replay plays the circuit in real time from its start, long enough for every phase.
    h = Harness(speed="1", start_s="0")
    try:
        shutil.copy(exe, os.path.join(h.app_dir, "CorvaneSkyloom.exe"))
        shutil.copy(bare, os.path.join(h.app_dir, "bare_window.exe"))
        shutil.copy(simconnect, os.path.join(h.app_dir, "SimConnect.dll"))
        h.boot_wine()
        h.start_devserver()
        nginx = tls_front.start_nginx(tls_folder, h.port, {"trusted": TLS_PORT})
        # The relay counts the program's own connections, TLS passing through it untouched.
        relay = CountingRelay(TLS_PORT)
        h.env["CORVANE_API_BASE"] = f"https://{tls_front.NAME}:{relay.port}"

        def launch_bare():
            return subprocess.Popen(["wine", os.path.join(h.app_dir, "bare_window.exe")],
                                    env=h.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        # A first start pays for Wine's own services (wineserver, explorer): not counted.
        warm_up, _ = window_shown_after(h, launch_bare, "Bare window")
        warm_up.kill()
        warm_up.wait()
        prefix = h.env["WINEPREFIX"]
        wait_for("the first bare window to end",
                 lambda: pid_of("bare_window.exe", prefix) is None, 10)
        # One launch is at the mercy of whatever else the machine does at that moment: each program
        # is launched LAUNCHES times, in turn, and the median counts. The last ones stay running.
        bare_times, program_times = [], []
        for attempt in range(LAUNCHES):
            bare_process, seconds = window_shown_after(h, launch_bare, "Bare window")
            bare_times.append(seconds)
            _, seconds = window_shown_after(h, h.launch, "Corvane Skyloom")
            program_times.append(seconds)
            if attempt == LAUNCHES - 1:
                break
            bare_process.kill()
            bare_process.wait()
            h.ask("wmclose")  # another program's close request ends it cleanly
            wait_for("both programs to end", lambda: pid_of("bare_window.exe", prefix) is None
                     and pid_of("CorvaneSkyloom.exe", prefix) is None, 30)
        bare_launch_s = statistics.median(bare_times)
        launch_s = statistics.median(program_times)
        pids = {"bare": wait_for("the bare window's process",
                                 lambda: pid_of("bare_window.exe", prefix), 10),
                "program": wait_for("the program's process",
                                    lambda: pid_of("CorvaneSkyloom.exe", prefix), 10)}

        rows = []

        def phase(name, streaming):
            time.sleep(args.settle)
            figures, start, end = measure(pids, args.seconds)
            connections = relay.count_between(start, end) * 60.0 / (end - start)
            rows.append((name, figures, connections if streaming else None))
            if args.breakdown:
                print_breakdown(name, pids)
            print(f"footprint: measured {name}", file=sys.stderr, flush=True)

        phase("idle, pairing view", streaming=False)

        # Pair through the window, then let the probe go: its questions are work for the program.
        h.ask("settext " + h.code)
        h.ask("click PAIR DEVICE")
        wait_for("streaming", lambda: h.screen().shows("Telemetry Streaming"), 90)
        h.probe.close()
        h.probe = None
        first_streaming = time.monotonic()
        phase("streaming, window shown", streaming=True)

        h.ask("syscommand 0xF060")  # the title bar's close: withdraws to the tray
        wait_for("the window withdrawn", lambda: not h.screen().window_visible, 20)
        h.probe.close()
        h.probe = None
        phase("streaming, withdrawn to tray", streaming=True)

        h.launch()  # a second launch brings the window back
        wait_for("the window shown again", lambda: h.screen().window_visible, 30)
        h.ask("click Diagnostics")
        wait_for("the diagnostics window",
                 lambda: "Corvane Skyloom diagnostics" in h.ask("titles")["titles"], 30)
        h.probe.close()
        h.probe = None
        phase("streaming, diagnostics open", streaming=True)
        whole_session = relay.count_between(first_streaming, time.monotonic())

        print_table(rows, launch_s, bare_launch_s, whole_session)
        bare_process.kill()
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


def ratio(a, b):
    return f"{a / b:.1f}x" if b > 0 else "-"


def print_table(rows, launch_s, bare_launch_s, session_connections):
    print()
    print("Footprint under Wine (program | bare Win32 window, same interval | ratio)")
    header = f"{'phase':<30} {'CPU % of a core':>26} {'private MB':>24} {'resident MB':>24} {'conn/min':>9}"
    print(header)
    print("-" * len(header))
    for name, figures, connections in rows:
        p, b = figures["program"], figures["bare"]
        cpu_p, cpu_b = percent_of_core(p["cpu_s_per_min"]), percent_of_core(b["cpu_s_per_min"])
        cells = [
            f"{cpu_p:6.3f} | {cpu_b:6.3f} | {ratio(cpu_p, cpu_b):>6}",
            f"{p['private_mb']:5.1f} | {b['private_mb']:5.1f} | {p['private_mb'] - b['private_mb']:+5.1f}",
            f"{p['resident_mb']:5.1f} | {b['resident_mb']:5.1f} | {p['resident_mb'] - b['resident_mb']:+5.1f}",
            "-" if connections is None else f"{connections:.2f}",
        ]
        print(f"{name:<30} {cells[0]:>26} {cells[1]:>24} {cells[2]:>24} {cells[3]:>9}")
    print(f"{'launch to window (s)':<30} {launch_s:6.2f} | {bare_launch_s:6.2f} | "
          f"{ratio(launch_s, bare_launch_s)}")
    print(f"{'connections, whole streaming session':<30} {session_connections}")
    print()
    print("CPU seconds per minute = % of a core x 0.6. Targets: streaming shown <= 0.4 %, withdrawn "
          "<= 0.25 %, idle on the pairing view <= 0.05 %; private memory while streaming <= bare + 4 MB;"
          " launch <= 1.5x the bare window's; one connection for a whole session.")


if __name__ == "__main__":
    sys.exit(main())
