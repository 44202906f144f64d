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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (BUILD, Failure, Scenario, expect, pairing_view, run_scenario,  # noqa: E402
                     status_view, wait_for)

NAME = "api.skyloom.test"
OTHER_NAME = "other.skyloom.test"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# One nginx server per certificate, on this namespace's own loopback.
PORTS = {"trusted": 8443, "untrusted": 8444, "expired": 8445, "wrong_name": 8446}
REFUSED = ["untrusted", "expired", "wrong_name"]
MARKER = "SKYLOOM_TLS_NAMESPACE"
TLS_CLIENT = os.path.join(BUILD, "linux", "tests", "e2e", "skyloom_tls_client")


def run(*command, cwd=None):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_certificates(folder):
    """A test authority, an unrelated one, and four server certificates."""
    ca_conf = os.path.join(folder, "ca.conf")
    with open(ca_conf, "w") as f:
        f.write(f"""[ca]
default_ca = test
[test]
dir = {folder}
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
""")
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("1000\n")

    def authority(name):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", f"/CN=Skyloom {name} test authority", "-keyout", f"{name}.key",
            "-out", f"{name}.pem", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    def server(name, host, ca, dates):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={host}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-addext", f"subjectAltName=DNS:{host}", cwd=folder)
        run("openssl", "ca", "-batch", "-config", ca_conf, "-cert", f"{ca}.pem",
            "-keyfile", f"{ca}.key", "-in", f"{name}.csr", "-out", f"{name}.pem", *dates,
            cwd=folder)

    authority("ca")
    authority("rogue")
    soon = ["-days", "2"]
    server("trusted", NAME, "ca", soon)
    server("untrusted", NAME, "rogue", soon)
    server("expired", NAME, "ca", ["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"])
    server("wrong_name", OTHER_NAME, "ca", soon)


def private_names_and_trust(folder):
    """This namespace's /etc/hosts names the service; its CA bundle trusts the test authority."""
    hosts = os.path.join(folder, "hosts")
    with open("/etc/hosts") as original, open(hosts, "w") as f:
        f.write(original.read() + f"\n127.0.0.1 {NAME} {OTHER_NAME}\n")
    bundle = os.path.join(folder, "ca-bundle.crt")
    with open(CA_BUNDLE) as original, open(os.path.join(folder, "ca.pem")) as ca, \
            open(bundle, "w") as f:
        f.write(original.read() + "\n" + ca.read())
    run("mount", "--bind", hosts, "/etc/hosts")
    run("mount", "--bind", bundle, CA_BUNDLE)


def remove_trust():
    for path in (CA_BUNDLE, "/etc/hosts"):
        subprocess.run(["umount", path], check=False, stderr=subprocess.DEVNULL)


def start_nginx(folder, service_port):
    servers = ""
    for name, port in PORTS.items():
        servers += f"""
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name {NAME};
        ssl_certificate {folder}/{name}.pem;
        ssl_certificate_key {folder}/{name}.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        access_log {folder}/access-{name}.log skyloom;
        location / {{
            proxy_pass http://service;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
        }}
    }}
"""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""user root;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events {{ worker_connections 64; }}
http {{
    # What a production front end does with idle clients and long-lived connections.
    keepalive_timeout 75s;
    keepalive_requests 1000;
    client_body_timeout 60s;
    send_timeout 60s;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    log_format skyloom '$request $status';
    upstream service {{
        server 127.0.0.1:{service_port};
        keepalive 8;
    }}
{servers}
}}
""")
    process = subprocess.Popen(["nginx", "-c", conf, "-p", folder, "-g", "daemon off;"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)
    if process.poll() is not None:
        raise Failure("nginx did not start: " + process.stderr.read().decode(errors="replace"))
    return process


def access_log(folder, name):
    path = os.path.join(folder, f"access-{name}.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line for line in f.read().splitlines() if line]


def closed_before_any_request(folder, port):
    """nginx's own record that a client of that server hung up before sending a request."""
    with open(os.path.join(folder, "error.log")) as f:
        return any(re.search(r"client closed connection while (waiting for request|SSL handshaking)"
                             r".*server: 127\.0\.0\.1:" + str(port) + r"\b", line)
                   for line in f)


class TlsScenario(Scenario):
    folder = None  # the run's certificates and nginx files, set before the run
    nginx = None

    def launch(self, case, view):
        self.h.env["CORVANE_API_BASE"] = f"https://{NAME}:{PORTS[case]}"
        return self.start(view=view, what=f"the program against the {case} certificate")

    def front_end(self):
        TlsScenario.nginx = start_nginx(self.folder, self.h.port)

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
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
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
    if os.environ.get(MARKER) != "1":
        env = dict(os.environ, **{MARKER: "1"})
        return subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]], env=env).returncode
    return in_namespace()


if __name__ == "__main__":
    sys.exit(main())
