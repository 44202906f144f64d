#!/usr/bin/env python3
"""The real CorvaneSkyloom.exe under Wine against a hostile service written here, independently of
the program's own client: pairing answers with tokens that would add a header line or keep a tail
out of the masking, then, once paired, a heartbeat nested 30,000 levels deep, an active-flight
answer of 400,000 keys, one drip-fed a byte at a time, and a refusal whose "error" is 4 MiB long.
The program must keep running, show a clear state, and keep every token out of its log and its
windows. SimConnect.dll beside the program in a folder other users may change (a portable copy
unpacked under C:\\) is refused, and so is a copy others may change named by MSFS_SDK.

    python3 tests/e2e/e2e_hostile.py [--keep]
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (EXIT_COMMAND, Failure, Harness, needed_files, report_failure,  # noqa: E402
                     wait_for)

DASH = "\u2014"
LOCK_PORT = 47615
GOOD_TOKEN = "crvn_dev_GoodE2eToken7Kq3"
CRLF_TOKEN = "crvn_dev_Crlf\r\nX-Zq9: Wvq8Inject"
DOT_TOKEN = "crvn_dev_Dotq.Hidq7Tail"
BIG = 4 * 1024 * 1024 - 4096


def expect(condition, message):
    if not condition:
        raise Failure(message)


class Hostile(http.server.BaseHTTPRequestHandler):
    """Answers in the order the scenario expects; records what it received."""
    protocol_version = "HTTP/1.1"
    pair_answers = [CRLF_TOKEN, DOT_TOKEN, GOOD_TOKEN]
    heartbeats = 0
    polls = 0
    received = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _send(self, status, body, drip=None):
        data = body.encode() if isinstance(body, str) else body
        head = (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n").encode()
        try:
            if drip:
                for i in range(len(head)):
                    self.wfile.write(head[i:i + 1])
                    self.wfile.flush()
                    time.sleep(drip)
            self.wfile.write(head + data)
            self.wfile.flush()
        except OSError:
            pass

    def _read(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with Hostile.lock:
            Hostile.received.append((self.command, self.path, dict(self.headers), body))

    def do_POST(self):
        self._read()
        if self.path.endswith("/pair"):
            token = Hostile.pair_answers.pop(0) if Hostile.pair_answers else GOOD_TOKEN
            self._send(200, json.dumps({"device_token": token}))
        elif self.path.endswith("/heartbeat"):
            Hostile.heartbeats += 1
            if Hostile.heartbeats == 1:
                deep = "[" * 30000 + "]" * 30000
                self._send(200, '{"active_flight":' + deep + "}")
            else:
                error = "E" * BIG + GOOD_TOKEN
                self._send(401, json.dumps({"error": error}))
        else:
            self._send(404, "{}")

    def do_GET(self):
        self._read()
        Hostile.polls += 1
        if Hostile.polls == 1:
            keys = ",".join(f'"{i:x}":0' for i in range(400000))
            self._send(200, "{" + keys + "}")
        else:
            self._send(200, '{"active_flight":null}', drip=2.0)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def no_token_pieces(text, where):
    for token in (GOOD_TOKEN, CRLF_TOKEN, DOT_TOKEN):
        tail = token[len("crvn_dev_"):]
        for i in range(len(tail) - 4):
            piece = tail[i:i + 5]
            if any(c in piece for c in "\r\n.:"):
                continue
            expect(piece not in text, f"{piece!r} of a token shows in {where}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = parser.parse_args()
    missing = [p for p in needed_files() if not os.path.exists(p)]
    if missing:
        print("e2e hostile: build first; missing: " + ", ".join(missing))
        return 2
    started = time.monotonic()
    server = Server(("127.0.0.1", 0), Hostile)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    h = Harness()
    h.env["CORVANE_SKYLOOM_NO_TRAY"] = "1"
    h.env["CORVANE_API_BASE"] = f"http://127.0.0.1:{server.server_address[1]}"
    # The program's folder, with the replay beside it, may be changed by every user; a copy of
    # the replay lies in an SDK folder every user may change as well.
    os.chmod(h.app_dir, 0o777)
    shared = os.path.join(h.dir, "shared-sdk")
    os.makedirs(os.path.join(shared, "SimConnect SDK", "lib"))
    shutil.copy(os.path.join(h.app_dir, "SimConnect.dll"),
                os.path.join(shared, "SimConnect SDK", "lib", "SimConnect.dll"))
    for folder in (shared, os.path.join(shared, "SimConnect SDK"),
                   os.path.join(shared, "SimConnect SDK", "lib")):
        os.chmod(folder, 0o777)
    h.env["MSFS_SDK"] = "Z:" + shared.replace("/", "\\")
    failed = False
    app = None

    def screen_when(what, check, timeout_s=30):
        return wait_for(what, lambda: (lambda s: s if check(s) else None)(h.screen()), timeout_s)

    try:
        h.boot_wine()
        app = h.launch()
        screen_when("the pairing view", lambda s: s.found and s.shows("STEP 1"), 60)
        for token in (CRLF_TOKEN, DOT_TOKEN):
            h.ask("settext abc-123")
            h.ask("click PAIR DEVICE")
            s = screen_when("the refused token's message",
                            lambda s: s.starting("Pairing failed " + DASH)
                            and s.button("PAIR DEVICE") and s.button("PAIR DEVICE")["enabled"])
            expect(s.shows(f"Pairing failed {DASH} Corvane returned an unexpected response."),
                   f"unexpected message: {s.texts()}")
            print(f"ok   pairing answer with token {token!r} refused")
        h.ask("settext abc-123")
        h.ask("click PAIR DEVICE")
        screen_when("the status view", lambda s: s.shows("SKYLOOM STATUS"), 30)
        print("ok   a well-formed token pairs")

        s = screen_when("the deep heartbeat as a reachability problem",
                        lambda s: s.shows(f"Corvane unreachable {DASH} retrying"), 30)
        print("ok   heartbeat nested 30,000 levels: 'Corvane unreachable — retrying'")
        wait_for("the wide poll", lambda: Hostile.polls >= 1, 30)
        wait_for("the drip-fed poll to end in its deadline",
                 lambda: "active-flight timed out" in h.log() or
                 "API GET /api/public/skyloom/active-flight timed out" in h.log(), 60)
        print("ok   drip-fed poll ended as a time-out")
        s = screen_when("the 4 MiB refusal", lambda s: s.shows("Authentication Error"), 60)
        for text in s.texts():
            expect(len(text) <= 400, f"a text of {len(text)} characters shows")
        print("ok   a refusal with a 4 MiB error shows 'Authentication Error'")
        expect(app.poll() is None, "the program ended")

        log = h.log()
        expect("Corvane returned a non-JSON response" in log, "the deep answer was not refused")
        expect("\\Corvane Skyloom\\SimConnect.dll is writable by other users; not loaded" in log,
               "the SimConnect.dll beside the program was not refused in the log")
        expect("SimConnect SDK\\lib\\SimConnect.dll is writable by other users; not loaded" in log,
               "the shared SDK's SimConnect.dll was not refused in the log")
        expect("SimConnect library in use" not in log, "a library was loaded")
        for line in log.splitlines():
            expect(len(line) <= 600, f"a log line of {len(line)} characters")
        no_token_pieces(log, "the log")
        no_token_pieces("\n".join(h.screen().texts()), "the window")
        for method, path, headers, body in Hostile.received:
            expect("X-Zq9" not in headers, f"an injected header arrived with {method} {path}")
        print("ok   no token piece in the log or the window; no header injected")

        expect(h.ask(f"syscommand {EXIT_COMMAND}")["ok"], "Exit could not be chosen")
        expect(app.wait(timeout=30) == 0, "the program did not end cleanly")
        print("ok   clean exit")
    except Exception as error:
        failed = True
        report_failure(h, "FAIL", error, log_lines=20)
    finally:
        h.close(keep=args.keep or failed)
        server.shutdown()
    total = time.monotonic() - started
    print(f"e2e hostile: {'FAILED' if failed else 'passed'} in {total:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
