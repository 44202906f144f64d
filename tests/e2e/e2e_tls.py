#!/usr/bin/env python3
"""TLS end to end: the real CorvaneSkyloom.exe under Wine talks https to nginx, which terminates
TLS with certificates from a test authority made for this run, in front of the development
service. A trusted certificate for the name works (pairing, heartbeats); an untrusted authority,
an expired certificate and a certificate for another name each fail before any request is sent:
the program logs that the service's certificate was refused, shows "Corvane API: retrying…", and
nginx records no request at all from it, so the device token never went out.

Runs in its own network and mount namespace (it re-executes itself under `unshare -n -m` when
needed): the service's name resolves through a private /etc/hosts, and the test authority is
added to the host's CA bundle only inside the namespace (a bind mount), so it is gone when the
scenario ends, however it ends.

    python3 tests/e2e/e2e_tls.py [--keep]
"""
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BUILD, Scenario, expect, pairing_view, run_scenario,  # noqa: E402
                     status_view, wait_for)
from tls_front import (NAME, access_log, closed_before_any_request, in_private_namespace,  # noqa: E402
                       make_certificates, private_names_and_trust, remove_trust,
                       rerun_in_private_namespace, start_nginx)

# One nginx server per certificate, on this namespace's own loopback.
PORTS = {"trusted": 8443, "untrusted": 8444, "expired": 8445, "wrong_name": 8446}
REFUSED = ["untrusted", "expired", "wrong_name"]
TLS_CLIENT = os.path.join(BUILD, "linux", "tests", "e2e", "skyloom_tls_client")


class TlsScenario(Scenario):
    folder = None  # the run's certificates and nginx files, set before the run
    nginx = None

    def launch(self, case, view):
        self.h.env["CORVANE_API_BASE"] = f"https://{NAME}:{PORTS[case]}"
        return self.start(view=view, what=f"the program against the {case} certificate")

    def front_end(self):
        TlsScenario.nginx = start_nginx(self.folder, self.h.port, PORTS)

    def trusted_pairs_and_reports(self):
        self.launch("trusted", pairing_view)
        self.pair()
        self.screen_when("Corvane API: connected", lambda s: s.shows("Corvane API: connected"), 60)
        # nginx writes a request's line once it has answered, so the heartbeat's may come a moment
        # after the window shows the answer.
        served = wait_for("a heartbeat through nginx",
                          lambda: (lambda lines: lines if any("/heartbeat " in line for line in lines)
                                   else None)(access_log(self.folder, "trusted")), 45)
        expect(any("/api/public/skyloom/pair " in line and line.endswith(" 200") for line in served),
               f"nginx saw no pairing: {served}")
        self.exit_from_window_menu()
        print(f"e2e-tls: trusted certificate: paired and reporting ({len(served)} requests)")

    def refused(self, case):
        before = len(self.h.control("GET", "received")["requests"])
        log_before = len(self.h.log())
        self.launch(case, status_view)
        line = wait_for(
            f"the refusal in the log ({case})",
            lambda: next((entry for entry in self.h.log()[log_before:].splitlines()
                          if "failed: the service's certificate was refused" in entry), None), 60)
        self.screen_when("Corvane API: retrying…",
                         lambda s: s.shows("Corvane API: retrying…"), 30)
        expect(access_log(self.folder, case) == [],
               f"nginx received a request over the refused certificate: "
               f"{access_log(self.folder, case)}")
        # The connection reached nginx and the program hung up on it, before any request.
        wait_for("nginx's record of the refused connection",
                 lambda: closed_before_any_request(self.folder, PORTS[case]), 10)
        after = len(self.h.control("GET", "received")["requests"])
        expect(after == before, f"the service received {after - before} requests")
        self.exit_from_window_menu()
        print(f"e2e-tls: {case}: {line.split('  ', 2)[-1].strip()}")

    def untrusted_authority_refused(self):
        self.refused("untrusted")

    def expired_certificate_refused(self):
        self.refused("expired")

    def other_name_refused(self):
        self.refused("wrong_name")

    def native_client(self):
        """The same four servers through the libcurl transport (the program's Linux side)."""
        token = "crvn_dev_" + secrets.token_urlsafe(24)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.folder, "native"))
        env.pop("APPDATA", None)
        for case in PORTS:
            seen = len(access_log(self.folder, case))
            out = subprocess.run([TLS_CLIENT, f"https://{NAME}:{PORTS[case]}", token], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                 timeout=60).stdout.strip()
            served = access_log(self.folder, case)[seen:]
            if case == "trusted":
                # An answer through TLS: the development service does not know this token.
                expect(out.startswith("failed: unauthorised"), f"libcurl, trusted: {out}")
                expect(len(served) == 1 and served[0].endswith(" 401"), f"nginx saw {served}")
            else:
                expect(out.startswith("failed: tls_error: the service's certificate was refused"),
                       f"libcurl, {case}: {out}")
                expect(served == [], f"nginx received a request over the refused certificate: {served}")
            print(f"e2e-tls: libcurl, {case}: {out}")

    def no_token_in_outputs(self):
        log = self.h.log()
        unmasked = re.findall(r"crvn_dev_[A-Za-z0-9_-]{5,}", log)
        expect(not unmasked, f"a token in the log: {unmasked[:1]}")
        with open(os.path.join(self.folder, "error.log")) as f:
            expect("crvn_dev_" not in f.read(), "a token in nginx's log")


STEPS = ["front_end", "trusted_pairs_and_reports", "untrusted_authority_refused",
         "expired_certificate_refused", "other_name_refused", "native_client",
         "no_token_in_outputs"]


def in_namespace():
    if not os.path.exists(TLS_CLIENT) or not shutil.which("nginx") or not shutil.which("openssl"):
        print("e2e-tls: build first and run scripts/bootstrap; missing: "
              f"{TLS_CLIENT}, nginx or openssl")
        return 2
    folder = tempfile.mkdtemp(prefix="skyloom-tls.")
    TlsScenario.folder = folder
    try:
        make_certificates(folder)
        private_names_and_trust(folder)
        return run_scenario("e2e-tls", TlsScenario, STEPS, env={"CORVANE_SKYLOOM_NO_TRAY": "1"})
    finally:
        if TlsScenario.nginx and TlsScenario.nginx.poll() is None:
            TlsScenario.nginx.terminate()
            TlsScenario.nginx.wait(timeout=10)
        remove_trust()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if not in_private_namespace():
        return rerun_in_private_namespace(__file__)
    return in_namespace()


if __name__ == "__main__":
    sys.exit(main())
