#!/usr/bin/env python3
"""Runs end-to-end scenarios in parallel lanes. Each lane runs its share of the scenarios one after
another in a network namespace of its own, with its own loopback: the program's single-instance
port is fixed, so two scenarios may run at once only where each has its own 127.0.0.1. Every
scenario already has its own Wine prefix, X display and development service.

A scenario's output is printed whole when it ends, with its time; the run fails when any scenario
fails, after every lane has finished.

    python3 tests/e2e/run_lanes.py --lanes 2 tests/e2e/run_e2e.py tests/e2e/e2e_windows.py ...
"""
import argparse
import os
import subprocess
import sys
import threading
import time


def run_in_own_network(script, log_path):
    command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
               sys.executable, script]
    started = time.monotonic()
    with open(log_path, "w") as log:
        status = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT).returncode
    return status, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lanes", type=int, default=2)
    parser.add_argument("--logs", default=os.path.join(os.path.dirname(__file__), "..", "..",
                                                       "build", "e2e", "lanes"))
    parser.add_argument("scenarios", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.logs, exist_ok=True)

    pending = list(args.scenarios)  # taken in the order given: put the longest first
    lock = threading.Lock()
    results = {}

    def lane(number):
        while True:
            with lock:
                if not pending:
                    return
                script = pending.pop(0)
            name = os.path.splitext(os.path.basename(script))[0]
            log_path = os.path.join(args.logs, f"{name}.log")
            status, seconds = run_in_own_network(script, log_path)
            with open(log_path) as log:
                output = log.read()
            with lock:
                results[script] = (status, seconds)
                print(f"=== {name} (lane {number}): {'passed' if status == 0 else 'FAILED'} "
                      f"in {seconds:.0f} s ===", flush=True)
                print(output, end="" if output.endswith("\n") else "\n", flush=True)

    started = time.monotonic()
    threads = [threading.Thread(target=lane, args=(n + 1,)) for n in range(max(1, args.lanes))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failed = [s for s, (status, _) in results.items() if status != 0]
    print("e2e lanes: " + ", ".join(f"{os.path.splitext(os.path.basename(s))[0]} "
                                     f"{results[s][1]:.0f} s" for s in args.scenarios))
    print(f"e2e lanes: {len(args.scenarios) - len(failed)} of {len(args.scenarios)} scenarios "
          f"passed in {time.monotonic() - started:.0f} s with {args.lanes} lanes")
    if failed:
        print("e2e lanes: FAILED: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
